/*
 * Checks the command-line parser, the help text and makeOptions through their public functions,
 * comparing whole ParsedCommandLine variants so that any differing field fails. The cases cover
 * refusals, when printing options take effect, values taken verbatim, flag parsing and the help's
 * column layout. They also cover battery-floor and poll-seconds parsing, the per-mode poll clamp
 * and the relay fallback.
 */
#include "agent/command_line.h"

#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/pairing.h"
#include "mac/daemon_install.h"

namespace torvo {
namespace {

using Strings = std::vector<std::string>;

// A missing value comes from an option placed last. An unknown argument is refused even when a
// printing option follows it, because parsing stops at the first outcome.
TEST(CommandLine, Refusals) {
  struct Case {
    Strings args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--SIMULATE"}, "unknown argument --SIMULATE"},
      {{"--bogus", "--version"}, "unknown argument --bogus"},
      {{"--simulate", "--home"}, "missing value for --home"},
      {{"--relay"}, "missing value for --relay"},
      {{"--poll-seconds"}, "missing value for --poll-seconds"},
      {{"--allowed-client"}, "missing value for --allowed-client"},
      {{"--sim-client"}, "missing value for --sim-client"},
      {{"--sim-power-file"}, "missing value for --sim-power-file"},
      {{"--install-script"}, "missing value for --install-script"},
      {{"--battery-floor"}, "missing value for --battery-floor"},
  };
  for (const auto& c : cases) {
    // Streaming args[0] names the failing case; every case has at least one argument.
    EXPECT_EQ(parseCommandLine(c.args), ParsedCommandLine(Refusal{c.message})) << c.args[0];
  }
}

TEST(CommandLine, PrintingOptionsActAtOnce) {
  // The version text is compared literally, so this expectation must change with Product::version.
  EXPECT_EQ(parseCommandLine({"--version", "--bogus"}), ParsedCommandLine(PrintAndExit{"0.1.0\n"}));
  // Here "--version" is consumed as the value of --home, so nothing is printed.
  EXPECT_EQ(parseCommandLine({"--home", "--version"}),
            ParsedCommandLine(Args{.home = "--version"}));
  EXPECT_EQ(parseCommandLine({"--simulate", "--help", "--bogus"}),
            ParsedCommandLine(PrintAndExit{commandLineHelp()}));
  EXPECT_EQ(parseCommandLine({"-h"}), ParsedCommandLine(PrintAndExit{commandLineHelp()}));
  // Order decides: the unknown argument comes first, so its refusal wins over help.
  EXPECT_EQ(parseCommandLine({"--bogus", "--help"}), ParsedCommandLine(Refusal{"unknown argument --bogus"}));
  EXPECT_EQ(parseCommandLine({"--uninstall-script", "--bogus"}),
            ParsedCommandLine(PrintAndExit{DaemonInstall::uninstallScript() + "\n"}));
  EXPECT_EQ(parseCommandLine({"--simulate", "--install-script", "/Applications/Torvo.app"}),
            ParsedCommandLine(PrintAndExit{
                DaemonInstall::installScript("/Applications/Torvo.app",
                                             "/Applications/Torvo.app/Contents/MacOS/torvo-agent") +
                "\n"}));
}

TEST(CommandLine, ValuesAreTakenWhateverTheyLookLikeAndLaterOnesWin) {
  // Trace: --home takes "/a", the second --home takes "--relay" and replaces it, and the following
  // --relay takes "x".
  const auto parsed = parseCommandLine({"--simulate", "--home", "/a", "--home", "--relay",
                                        "--relay", "x", "--sim-client", "/c.app",
                                        "--sim-power-file", "p", "--allowed-client", "A.app"});
  EXPECT_EQ(parsed, ParsedCommandLine(Args{.simulate = true,
                                           .home = "--relay",
                                           .relay = "x",
                                           .allowedClient = "A.app",
                                           .simClient = "/c.app",
                                           .simPowerFile = "p"}));
}

// The flag takes no value: a word after it is an unknown argument, and no "=value" form is
// accepted.
TEST(CommandLine, NoReturnToSleepIsAFlagOfBothForms) {
  struct Case {
    Strings args;
    ParsedCommandLine expected;
  };
  const Case cases[] = {
      {{"--allowed-client", "A.app"}, Args{.allowedClient = "A.app"}},
      {{"--allowed-client", "A.app", "--no-return-to-sleep"},
       Args{.allowedClient = "A.app", .noReturnToSleep = true}},
      {{"--no-return-to-sleep", "--allowed-client", "A.app", "--no-return-to-sleep"},
       Args{.allowedClient = "A.app", .noReturnToSleep = true}},
      {{"--simulate", "--home", "/h", "--no-return-to-sleep"},
       Args{.simulate = true, .home = "/h", .noReturnToSleep = true}},
      // A value option takes it as its value; the flag itself takes none.
      {{"--home", "--no-return-to-sleep"}, Args{.home = "--no-return-to-sleep"}},
      {{"--no-return-to-sleep", "yes"}, Refusal{"unknown argument yes"}},
      {{"--no-return-to-sleep=yes"}, Refusal{"unknown argument --no-return-to-sleep=yes"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The trace joins all the arguments so that a failing case shows its whole list.
    for (const auto& arg : c.args) trace += arg + " ";
    EXPECT_EQ(parseCommandLine(c.args), c.expected) << trace;
  }
}

TEST(CommandLine, HelpListsEveryOptionInItsColumns) {
  const std::string help = commandLineHelp();
  const auto optionsAt = help.find("Options:\n");
  ASSERT_NE(optionsAt, std::string::npos) << help;
  const std::string usage = help.substr(0, optionsAt);
  // From the line feed before the first option to the one after the last.
  const std::string options = help.substr(optionsAt + 8, help.find("Refusals") - optionsAt - 8);

  // Both running forms offer the flag in their usage lines.
  const auto rootForm = usage.find("torvo-agent --allowed-client");
  const auto simulateForm = usage.find("torvo-agent --simulate");
  const auto printingForms = usage.find("torvo-agent --install-script");
  // Each usage form's text is taken as the span up to the next form, so the three must appear in
  // this order.
  ASSERT_LT(rootForm, simulateForm);
  ASSERT_LT(simulateForm, printingForms);
  for (const std::string flag : {"[--no-return-to-sleep]", "[--battery-floor PERCENT]"}) {
    EXPECT_NE(usage.substr(rootForm, simulateForm - rootForm).find(flag), std::string::npos) << usage;
    EXPECT_NE(usage.substr(simulateForm, printingForms - simulateForm).find(flag), std::string::npos)
        << usage;
  }

  for (const std::string option :
       {"--allowed-client APP", "--relay URL", "--no-return-to-sleep", "--battery-floor PERCENT",
        "--simulate", "--home DIR",
        "--poll-seconds N", "--sim-client PATH", "--sim-power-file PATH", "--install-script APP",
        "--uninstall-script", "--version"}) {
    // Each option must start a line after two spaces and be followed by at least two spaces; the
    // column check below then pins the exact position.
    EXPECT_NE(options.find("\n  " + option + "  "), std::string::npos) << option;
  }
  // Every explanation, continued or not, starts in the same column.
  std::istringstream lines(options.substr(1));
  // options starts at the line feed before the first option (8 is the length of "Options:"), so
  // substr(1) skips it and every line read is an option or a continuation line.
  for (std::string line; std::getline(lines, line);) {
    // Columns 25 and 26 are spaces and column 27 is text. For example, "  --allowed-client APP" is
    // 22 characters and is padded by five spaces, so its explanation starts at 27, like every
    // continuation line's.
    ASSERT_GT(line.size(), 27u) << line;
    EXPECT_EQ(line.substr(25, 2), "  ") << line;
    EXPECT_NE(line[27], ' ') << line;
  }
}

// The floor is a percentage: anything else is refused rather than guessed, since a wrong floor
// either runs a battery flat or ends every Wake on battery.
TEST(CommandLine, BatteryFloorIsAPercentage) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> expected;  // none: refused
  };
  // Values outside 0..100, or not strictly digits with an optional sign, are refused.
  // "99999999999999999999" overflows 64 bits and is refused by the parser before the range check.
  const Case cases[] = {{"0", 0},       {"10", 10},    {"100", 100}, {"+25", 25},
                        {"101", {}},    {"-1", {}},    {"", {}},     {"10%", {}},
                        {"ten", {}},    {" 5", {}},    {"99999999999999999999", {}}};
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine({"--allowed-client", "A.app", "--battery-floor", c.value});
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << c.value;
      EXPECT_EQ(std::get<Args>(parsed).batteryFloor, *c.expected) << c.value;
      // makeOptions passes the floor through unchanged.
      EXPECT_EQ(makeOptions(std::get<Args>(parsed), Calendar{"UTC"}).batteryFloor, *c.expected);
    } else {
      EXPECT_EQ(parsed, ParsedCommandLine(Refusal{"--battery-floor needs a percentage from 0 to 100, not " +
                                                  c.value}))
          << c.value;
    }
  }
  // Without the option the floor stays at 10.
  EXPECT_EQ(std::get<Args>(parseCommandLine({"--allowed-client", "A.app"})).batteryFloor, 10);
}

TEST(CommandLine, PollSecondsReadsSignedDecimalsElseThirty) {
  struct Case {
    std::string value;
    std::int64_t expected;
  };
  // Unlike the floor, a bad count becomes 30 instead of a refusal, and negatives pass through to
  // be clamped by makeOptions. The 64-bit limits themselves parse; one beyond either falls back.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"", 30},
      {"abc", 30},
      {"5s", 30},
      {" 5", 30},
      {"+", 30},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 30},
      {"-9223372036854775809", 30},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine({"--poll-seconds", c.value});
    ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << c.value;
    EXPECT_EQ(std::get<Args>(parsed).pollSeconds, c.expected) << c.value;
  }
}

TEST(CommandLine, OptionsPerMode) {
  const Calendar utc{"UTC"};
  struct Case {
    bool simulate;
    std::int64_t poll;
    std::int64_t expected;
  };
  // Longer than a day is cut to a day: the timer would overflow on the largest values.
  const Case cases[] = {{true, 0, 2},          {true, -5, 2},
                        {true, 7, 7},          {false, 7, 30},
                        {true, 30, 30},        {true, 86400, 86400},
                        {true, 86401, 86400},  {true, INT64_MAX, 86400},
                        {true, INT64_MIN, 2},  {false, INT64_MAX, 30}};
  // The root service ignores the given count, so INT64_MAX still gives 30, while simulate mode
  // clamps INT64_MIN up to 2.
  for (const auto& c : cases) {
    const AgentOptions options =
        makeOptions(Args{.simulate = c.simulate, .pollSeconds = c.poll}, utc);
    EXPECT_EQ(options.pollSeconds, c.expected) << c.poll;
    // pairingPollSeconds is 2 in both modes.
    EXPECT_EQ(options.pairingPollSeconds, 2);
    EXPECT_EQ(options.simulate, c.simulate);
    EXPECT_EQ(options.calendar, utc);
  }
}

TEST(CommandLine, RelayOverrideNeedsAnHTTPOrHTTPSURL) {
  struct Case {
    std::string relay;
    std::string expected;
  };
  const std::string fallback(Pairing::defaultRelay);
  // An uppercase scheme, a missing scheme, an empty host, an embedded space and empty text all
  // fall back to the default relay. An accepted URL is returned byte for byte, with its port and
  // path.
  const Case cases[] = {
      {"http://192.168.1.20:8080", "http://192.168.1.20:8080"},
      {"https://relay.example/base/path", "https://relay.example/base/path"},
      {"http://127.0.0.1:1", "http://127.0.0.1:1"},
      {"ftp://relay.example", fallback},
      {"HTTPS://relay.example", fallback},
      {"not a url", fallback},
      {"relay.example", fallback},
      {"https://", fallback},
      {"https://exa mple", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeOptions(Args{.relay = c.relay}, Calendar{"UTC"}).initialRelay, c.expected)
        << c.relay;
  }
}

}  // namespace
}  // namespace torvo
