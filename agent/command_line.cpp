/*
 * Turns the agent's argument list into one of three outcomes (run arguments, a text to print, or a
 * refusal) and derives the run options from the parsed arguments. parseCommandLine reads options
 * left to right and uses parseInt64 for numeric values. makeOptions then clamps the poll interval
 * and keeps a relay only if validRelayURL accepts it, falling back to the default relay otherwise.
 * commandLineHelp supplies the usage text, systemNow the agent's clock, and fail turns a refusal
 * into an error line and exit status 64.
 */
#include "agent/command_line.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/product.h"
#include "kit/pairing.h"
#include "mac/daemon_install.h"

namespace torvo {
namespace {

// A decimal integer with an optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // This check covers both an empty argument and a lone "+" or "-".
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses before value * 10 - digit could pass the minimum. Integer division truncates toward
    // zero, so the bound is exact: with value -922337203685477580, digit 8 lands exactly on the
    // minimum, while digit 9 gives a bound of -922337203685477579 and is refused.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" accumulates to it and is
    // refused here, while "-9223372036854775808" keeps it.
    if (value == min) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

std::string commandLineHelp() {
  return "usage: torvo-agent --allowed-client APP        the root service (APP: the desktop app's\n"
         "                   [--no-return-to-sleep]      bundle, e.g. /usr/lib/torvo/Torvo.app)\n"
         "                   [--battery-floor PERCENT]\n"
         "       torvo-agent --simulate --home DIR [--relay URL] [--poll-seconds N]\n"
         "                   [--sim-client PATH] [--sim-power-file PATH]\n"
         "                   [--no-return-to-sleep]      as a normal user, changing nothing\n"
         "                   [--battery-floor PERCENT]\n"
         "       torvo-agent --install-script APP | --uninstall-script\n"
         "       torvo-agent --version | --help\n"
         "\n"
         "Keeps this computer awake for the phones paired with it, through a relay of the ntfy\n"
         "kind. Options:\n"
         "  --allowed-client APP     the only app bundle that may use the local socket\n"
         "  --relay URL              the relay for new pairings (http or https)\n"
         "  --no-return-to-sleep     leave the machine awake after a check-in that the agent's own\n"
         "                           alarm woke it for (by default it asks logind to suspend again)\n"
         "  --battery-floor PERCENT  end a Wake on battery at or below this charge and take no\n"
         "                           new one (0 to 100, default 10; 0 never ends one)\n"
         "  --simulate               run as a normal user: power and system changes are only logged\n"
         "  --home DIR               simulate mode's folder: data/, logs/ and agent.sock\n"
         "  --poll-seconds N         seconds between check-ins in simulate mode (2 to 86400)\n"
         "  --sim-client PATH        the app that may connect in simulate mode\n"
         "  --sim-power-file PATH    a JSON file {\"clockOffset\": SECONDS} that shifts the clock\n"
         "                           and may set \"battery\", \"charging\" and \"onCharger\"\n"
         "  --install-script APP     print the macOS service install script for APP\n"
         "  --uninstall-script       print the macOS service uninstall script\n"
         "  --version                print the version\n"
         "Refusals print \"torvo-agent: <reason>\" and exit with status 64.\n";
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  Args args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Consumes the next argument as this option's value whatever it looks like, moving the loop
    // index past it. It is empty only when the option is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= arguments.size()) return std::nullopt;
      return arguments[++i];
    };
    auto missing = [&] { return Refusal{"missing value for " + option}; };

    if (option == "--simulate") {
      args.simulate = true;
    } else if (option == "--home") {
      if (!(args.home = value())) return missing();
    } else if (option == "--relay") {
      if (!(args.relay = value())) return missing();
    } else if (option == "--poll-seconds") {
      const auto text = value();
      if (!text) return missing();
      // An unparsable count is not refused: it falls back to 30, and range limits are left to
      // makeOptions.
      args.pollSeconds = parseInt64(*text).value_or(30);
    } else if (option == "--no-return-to-sleep") {
      args.noReturnToSleep = true;
    } else if (option == "--battery-floor") {
      const auto text = value();
      if (!text) return missing();
      const auto floor = parseInt64(*text);
      if (!floor || *floor < 0 || *floor > 100) {
        return Refusal{"--battery-floor needs a percentage from 0 to 100, not " + *text};
      }
      args.batteryFloor = *floor;
    } else if (option == "--allowed-client") {
      if (!(args.allowedClient = value())) return missing();
    } else if (option == "--sim-client") {
      if (!(args.simClient = value())) return missing();
    } else if (option == "--sim-power-file") {
      if (!(args.simPowerFile = value())) return missing();
    } else if (option == "--version") {
      // Printing options return as soon as they are reached, so later arguments are never
      // examined. An unknown argument before them has already produced a refusal.
      return PrintAndExit{std::string(Product::version) + "\n"};
    } else if (option == "--help" || option == "-h") {
      return PrintAndExit{commandLineHelp()};
    } else if (option == "--install-script") {
      const auto app = value();
      if (!app) return missing();
      // The executable path is derived from the bundle path, e.g. "/Applications/Torvo.app" gives
      // "/Applications/Torvo.app/Contents/MacOS/torvo-agent".
      return PrintAndExit{DaemonInstall::installScript(*app, *app + "/Contents/MacOS/torvo-agent") +
                          "\n"};
    } else if (option == "--uninstall-script") {
      return PrintAndExit{DaemonInstall::uninstallScript() + "\n"};
    } else {
      return Refusal{"unknown argument " + option};
    }
  }
  // Options may repeat, with the last value winning; which options each mode needs is not checked
  // here.
  return args;
}

std::optional<std::string> validRelayURL(std::string_view text) {
  const bool schemeOK = text.starts_with("https://") || text.starts_with("http://");
  // Any control byte, space or DEL rejects the text before libcurl sees it.
  const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
  if (!schemeOK || !clean) return std::nullopt;

  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  const std::string copy(text);
  bool ok = curl_url_set(url, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* host = nullptr;
    ok = curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
         *host != '\0';
    curl_free(host);
  }
  curl_url_cleanup(url);
  if (!ok) return std::nullopt;
  // Returns the caller's text as given, not a form rebuilt by libcurl.
  return copy;
}

AgentOptions makeOptions(const Args& args, Calendar calendar) {
  AgentOptions options;
  options.simulate = args.simulate;
  // Only simulate mode honours --poll-seconds, clamped to 2..maxPollSeconds (0 becomes 2, 86401
  // becomes 86400); the root service always uses 30.
  options.pollSeconds =
      args.simulate ? std::clamp<std::int64_t>(args.pollSeconds, 2, maxPollSeconds) : 30;
  options.pairingPollSeconds = 2;
  options.initialRelay = std::string(Pairing::defaultRelay);
  if (args.relay) {
    // An invalid --relay is dropped without a refusal, leaving the default relay in place.
    if (auto relay = validRelayURL(*args.relay)) options.initialRelay = *relay;
  }
  options.calendar = std::move(calendar);
  options.batteryFloor = args.batteryFloor;
  return options;
}

std::int64_t systemNow() {
  using namespace std::chrono;
  // duration_cast truncates, dropping the fraction of the current second.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void fail(std::string_view message) {
  std::string line = "torvo-agent: ";
  line += message;
  line += '\n';
  // The whole line goes out in one write and is flushed before the process exits.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(64);
}

}  // namespace torvo
