/*
 * Exercises the torvo-ctl logic without a running agent. `parse` is checked for the request each
 * command becomes, where options may stand and the exact usage messages. `execute` runs through a
 * local helper that parses the arguments, hands `Ctl::execute` a sender returning one fixed result
 * and a fixed clock of 1'000'000, and captures the exit status and both streams. Further tests
 * cover the web phone's link rewriting and fragment encoding, status as text and as JSON, the
 * marking of known login items, and the size of the rendered QR code.
 */
#include "tools/ctl_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "kit/pairing.h"

namespace torvo {
namespace {

using Ctl::parse;

// Every case must parse cleanly and give exactly its request, and with no --socket the default
// path passed to `parse` is kept.
TEST(CtlParseTest, CommandsBecomeRequests) {
  struct Case {
    std::vector<std::string> args;
    AppRequest request;
  };
  // The setup-apply case lists its flags in the opposite order to the struct's fields, so each
  // flag sets its field whatever the order on the command line.
  const Case cases[] = {
      {{"status"}, {AppRequests::GetStatus{}}},
      {{"pair"}, {AppRequests::AddDevice{}}},
      {{"cancel-pairing", "abcdefghi0"}, {AppRequests::CancelPairing{"abcdefghi0"}}},
      {{"remove", "abcdefghi0"}, {AppRequests::RemoveDevice{"abcdefghi0"}}},
      {{"reset-pairing"}, {AppRequests::ResetPairing{}}},
      {{"wake", "3"}, {AppRequests::WakeNow{3}}},
      {{"end"}, {AppRequests::EndWake{}}},
      {{"interval", "30"}, {AppRequests::SetCheckIn{30}}},
      {{"check-in"}, {AppRequests::CheckInNow{}}},
      {{"setup-apply", "--pause-updates", "--wake-for-network"},
       {AppRequests::ApplySetup{{.wakeForNetwork = true, .pauseUpdates = true}}}},
      {{"setup-undo"}, {AppRequests::UndoSetup{}}},
      {{"note-screen-lock", "300"},
       {AppRequests::NoteUserChange{UserChange{ScreenLockSetting::seconds(300)}}}},
      {{"note-screen-lock", "immediate"},
       {AppRequests::NoteUserChange{UserChange{ScreenLockSetting::immediate()}}}},
      {{"login-items"}, {AppRequests::GetLoginItems{}}},
  };
  for (const auto& c : cases) {
    const auto invocation = parse(c.args, "/default.sock");
    ASSERT_TRUE(invocation) << c.args[0] << ": " << invocation.error();
    EXPECT_EQ(invocation->request, c.request) << c.args[0];
    EXPECT_EQ(invocation->socket, "/default.sock");
  }
  // --socket is taken before the command and --json after it, in one call.
  const auto withSocket = parse({"--socket", "/x.sock", "status", "--json"}, "/default.sock");
  ASSERT_TRUE(withSocket);
  EXPECT_EQ(withSocket->socket, "/x.sock");
  EXPECT_TRUE(withSocket->json);
}

// Each argument list must be refused: a missing or extra argument, a non-number, a KID that is not
// valid UTF-8, and pair URLs with the wrong scheme, a fragment, no host, or a relay carrying a
// query.
TEST(CtlParseTest, UsageErrors) {
  // The KID literal is split because a hex escape takes in every hex digit after it, so
  // "\xffdefgh" would not end after ff.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"fly"}, {"wake"}, {"wake", "3h"}, {"interval", "15", "30"}, {"remove"},
      {"remove", "abc\xff" "defgh"}, {"cancel-pairing", "\xc3"},
      {"end", "now"}, {"setup-apply", "--all"}, {"note-screen-lock", "-5"}, {"--socket"},
      {"pair", "--web"}, {"pair", "now"}, {"pair", "--web", "ftp://host/phone/"},
      {"pair", "--web", "http://host/phone/#x"}, {"pair", "--web", "phone.html"},
      {"pair", "--web", "http:///phone/"},
      {"pair", "--web", "https://h/phone/", "--phone-relay"},
      {"pair", "--web", "https://h/phone/", "--phone-relay", "ftp://h"},
      {"pair", "--web", "https://h/phone/", "--phone-relay", "https://h/?x=1"},
      {"pair", "--phone-relay", "https://h", "--web", "https://h/phone/"},
  };
  for (const auto& args : cases) EXPECT_FALSE(parse(args, "/s")) << ::testing::PrintToString(args);
}

// The refusal names the command and what it wants, which torvo-ctl prints above its help.
TEST(CtlParseTest, UsageErrorsSayWhatTheCommandWants) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The repeated --json is refused as an extra argument, and --phone-relay before --web gets the
  // shape message rather than a URL message.
  const Case cases[] = {
      {{}, "no command given"},
      {{"--socket"}, "--socket needs a path"},
      {{"fly", "now"}, "unknown command fly"},
      {{"status", "--yaml"}, "status takes no arguments"},
      {{"status", "--json", "--json"}, "status takes no arguments"},
      {{"reset-pairing", "all"}, "reset-pairing takes no arguments"},
      {{"end", "now"}, "end takes no arguments"},
      {{"check-in", "1"}, "check-in takes no arguments"},
      {{"setup-undo", "x"}, "setup-undo takes no arguments"},
      {{"login-items", "-a"}, "login-items takes no arguments"},
      {{"doctor", "now"}, "doctor takes no arguments"},
      {{"cancel-pairing"}, "cancel-pairing needs a KID"},
      {{"remove", "a", "b"}, "remove needs a KID"},
      {{"remove", "abc\xff"}, "remove: the KID is not valid text"},
      {{"cancel-pairing", "\xc3"}, "cancel-pairing: the KID is not valid text"},
      {{"wake"}, "wake needs a whole number of HOURS"},
      {{"wake", "3h"}, "wake needs a whole number of HOURS"},
      {{"wake", "3", "4"}, "wake needs a whole number of HOURS"},
      {{"interval", "15", "30"}, "interval needs a whole number of MINUTES"},
      {{"interval", "half"}, "interval needs a whole number of MINUTES"},
      {{"setup-apply", "--pause-updates", "--all"}, "unknown setup-apply option --all"},
      {{"note-screen-lock"}, "note-screen-lock needs off, immediate or SECONDS"},
      {{"note-screen-lock", "-5"}, "note-screen-lock needs off, immediate or SECONDS"},
      {{"note-screen-lock", "off", "now"}, "note-screen-lock needs off, immediate or SECONDS"},
      {{"pair", "now"}, "pair takes only --web URL [--phone-relay URL]"},
      {{"pair", "--web"}, "pair takes only --web URL [--phone-relay URL]"},
      {{"pair", "--web", "https://h/phone/", "--phone-relay"},
       "pair takes only --web URL [--phone-relay URL]"},
      {{"pair", "--phone-relay", "https://h", "--web", "https://h/phone/"},
       "pair takes only --web URL [--phone-relay URL]"},
      {{"pair", "--web", "ftp://host/phone/"},
       "pair --web needs an http or https URL without a #fragment"},
      {{"pair", "--web", "https://h/phone/", "--phone-relay", "https://h/?x=1"},
       "pair --phone-relay needs an http or https URL without a query or #fragment"},
  };
  // The refusal is asserted first because calling error() on an expected that holds a value is
  // undefined behaviour.
  for (const auto& c : cases) {
    const auto invocation = parse(c.args, "/s");
    ASSERT_FALSE(invocation) << ::testing::PrintToString(c.args);
    EXPECT_EQ(invocation.error(), c.error) << ::testing::PrintToString(c.args);
  }
}

// Options around the command: --socket anywhere, help before a bad command wins.
TEST(CtlParseTest, SocketAndHelpAnywhere) {
  // --socket is still read when it follows the command's own argument.
  const auto late = parse({"wake", "2", "--socket", "/late.sock"}, "/s");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->socket, "/late.sock");
  EXPECT_EQ(late->request, AppRequest{AppRequests::WakeNow{2}});
  // A help word before an unknown command yields a help invocation instead of the unknown-command
  // error.
  for (const std::string help : {"--help", "-h", "help"}) {
    const auto invocation = parse({help, "fly"}, "/s");
    ASSERT_TRUE(invocation) << help;
    EXPECT_TRUE(invocation->help);
  }
  // doctor leaves the request default-constructed, since the caller runs the checks and sends
  // nothing.
  const auto doctor = parse({"doctor"}, "/s");
  ASSERT_TRUE(doctor);
  EXPECT_TRUE(doctor->doctor);
  EXPECT_EQ(doctor->request, AppRequest{});
}

// The result of one `execute` run: its exit status and what it wrote to each stream.
struct Run {
  int status;
  std::string out;
  std::string err;
};

// EXPECT rather than ASSERT, since gtest's ASSERT macros return void and cannot be used in a
// function that returns a value.
Run execute(const std::vector<std::string>& args, AgentClient::Result result) {
  std::ostringstream out;
  std::ostringstream err;
  const auto invocation = parse(args, "/s.sock");
  EXPECT_TRUE(invocation);
  // The sender ignores the request it gets, so each test picks the agent's answer directly.
  const int status = Ctl::execute(*invocation, [&](const AppRequest&) { return result; }, out, err,
                                  1'000'000);
  return {status, out.str(), err.str()};
}

TEST(CtlExecuteTest, ExitStatusFollowsTheAnswer) {
  // Ok maps to done; a refusal maps to refused with its message on err; a frame error maps to
  // unreachable with its kind or its connect call named on err.
  EXPECT_EQ(execute({"end"}, AppResponse{AppResponses::Ok{}}).status, Ctl::done);
  const auto refused = execute({"pair"}, AppResponse{AppResponses::Refused{"The relay address isn't valid."}});
  EXPECT_EQ(refused.status, Ctl::refused);
  EXPECT_NE(refused.err.find("The relay address isn't valid."), std::string::npos);
  const auto rejected = execute({"end"}, std::unexpected(AgentClient::Error(
                                             FrameError(FrameError::Kind::peerRejected))));
  EXPECT_EQ(rejected.status, Ctl::unreachable);
  EXPECT_NE(rejected.err.find("peerRejected"), std::string::npos);
  const auto missing = execute({"end"}, std::unexpected(AgentClient::Error(FrameError::connect(2))));
  EXPECT_NE(missing.err.find("connect(2)"), std::string::npos);
}

// With the clock at 1'000'000 the pairing expires 300 later; the output must hold the link, the
// KID and a QR code, detected by the upper half block U+2580.
TEST(CtlExecuteTest, PairingPrintsLinkKidAndQRCode) {
  const auto run = execute({"pair"}, AppResponse{AppResponses::Pairing{
                                         "torvo://pair?x=1", "abcdefghi0", 1'000'300}});
  EXPECT_EQ(run.status, Ctl::done);
  EXPECT_NE(run.out.find("link: torvo://pair?x=1\n"), std::string::npos);
  EXPECT_NE(run.out.find("kid: abcdefghi0\n"), std::string::npos);
  EXPECT_NE(run.out.find("\u2580"), std::string::npos);
}

TEST(CtlExecuteTest, PairingForTheWebPhoneShowsBothAndEncodesTheLinkInTheFragment) {
  // The link is already percent-encoded, so encoding it for the fragment turns each % into %25:
  // "%3A" becomes "%253A" and "%27" becomes "%2527", while ':' '/' '?' '=' '&' of the link itself
  // become %3A %2F %3F %3D %26.
  const std::string link = "torvo://pair?v=1&r=http%3A%2F%2Fh&n=Anna%27s";
  const auto run = execute({"pair", "--web", "http://10.0.0.5:8080/phone/"},
                           AppResponse{AppResponses::Pairing{link, "abcdefghi0", 1'000'300}});
  EXPECT_EQ(run.status, Ctl::done);
  const std::string web =
      "http://10.0.0.5:8080/phone/#torvo%3A%2F%2Fpair%3Fv%3D1%26r%3Dhttp%253A%252F%252Fh%26n%3DAnna%2527s";
  EXPECT_NE(run.out.find("link: " + link + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("web: " + web + "\n"), std::string::npos) << run.out;
  // The QR code carries the page address with the link in its fragment, and the plain link's code
  // must not appear.
  EXPECT_NE(run.out.find(Ctl::qrCode(web)), std::string::npos) << "the QR code opens the page";
  EXPECT_EQ(run.out.find(Ctl::qrCode(link)), std::string::npos);
}

TEST(CtlExecuteTest, WebPhoneOverHttpsGetsTheRelaysHttpsSide) {
  // One pairing is generated up front; each case swaps only its relay and rebuilds the link.
  Pairing pairing = Pairing::generate("http://den.lan:8080", Pairing::randomTopic(), "Den");
  const std::string agentLink = *pairing.url();
  const auto relayIn = [](const std::string& link) { return Pairing::fromString(link)->relay; };
  struct Case {
    std::string agentRelay;
    std::string page;
    std::string phoneRelay;
  };
  // Rewritten cases: an http relay with no path on the https page's host becomes the page's
  // origin, with the host compared without regard to case, a trailing slash ignored and a
  // bracketed IPv6 host kept.
  const Case cases[] = {
      {"http://den.lan:8080", "https://den.lan:8443/phone/", "https://den.lan:8443"},
      {"http://Den.LAN:8080/", "https://den.lan/phone/", "https://den.lan"},
      {"http://[fd00::5]:8080", "https://[fd00::5]:8443/phone/", "https://[fd00::5]:8443"},
      // Kept: an https relay, an http page, another host, a relay under a path.
      {"https://ntfy.sh", "https://phone.example/phone/", "https://ntfy.sh"},
      {"http://den.lan:8080", "http://den.lan:8080/phone/", "http://den.lan:8080"},
      {"http://den.lan:8080", "https://phone.example/", "http://den.lan:8080"},
      {"http://den.lan:8080/relay", "https://den.lan:8443/phone/", "http://den.lan:8080/relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agentRelay + " " + c.page);
    pairing.relay = c.agentRelay;
    const std::string link = *pairing.url();
    const std::string forPage = Ctl::linkForWebPage(c.page, link);
    EXPECT_EQ(relayIn(forPage), c.phoneRelay);
    Pairing expected = *Pairing::fromString(link);
    expected.relay = c.phoneRelay;
    // Comparing whole parsed pairings shows that the relay is the only field the rewrite touches.
    EXPECT_EQ(*Pairing::fromString(forPage), expected) << "only the relay changes";
  }
  // A link that does not parse as a pairing comes back unchanged.
  EXPECT_EQ(Ctl::linkForWebPage("https://den.lan/", "torvo://pair?x=1"), "torvo://pair?x=1");

  // --phone-relay names the relay whatever the page.
  const auto given = parse({"pair", "--web", "https://site.example/torvo/", "--phone-relay",
                            "https://den.lan:8443"}, "/s");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->phoneRelay, "https://den.lan:8443");
  // --phone-relay wins even though the page's host differs from the relay's, and the output labels
  // that relay as coming from the option.
  const auto named = execute({"pair", "--web", "https://site.example/torvo/", "--phone-relay", "https://den.lan:8443"},
                             AppResponse{AppResponses::Pairing{agentLink, "abcdefghi0", 1'000'300}});
  EXPECT_NE(named.out.find("web relay: https://den.lan:8443 (--phone-relay)\n"), std::string::npos) << named.out;
  EXPECT_EQ(relayIn(Ctl::linkForWebPage("https://site.example/torvo/", agentLink, "https://den.lan:8443")),
            "https://den.lan:8443");

  // The command shows the relay the page uses, and the QR code carries it.
  const auto run = execute({"pair", "--web", "https://den.lan:8443/phone/"},
                           AppResponse{AppResponses::Pairing{agentLink, "abcdefghi0", 1'000'300}});
  // The printed link stays the agent's own; only the web address and its QR code carry the
  // rewritten relay.
  EXPECT_NE(run.out.find("link: " + agentLink + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("web relay: https://den.lan:8443 (the page's own origin"), std::string::npos) << run.out;
  const std::string web = Ctl::webPairingLink("https://den.lan:8443/phone/",
                                              Ctl::linkForWebPage("https://den.lan:8443/phone/", agentLink));
  EXPECT_NE(run.out.find("web: " + web + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(Ctl::qrCode(web)), std::string::npos);
}

// awakeUntil 1'003'600 lies after the fixed now of 1'000'000, so the text says awake; the device
// has no lastSeen set and the text must show pending.
TEST(CtlExecuteTest, StatusAsTextAndAsJSON) {
  AgentStatus status;
  status.version = "0.1.0";
  status.macName = "desk";
  status.awakeUntil = 1'003'600;
  status.devices = {DeviceInfo{.kid = "abcdefghi0", .name = "Phone", .pairedAt = 999'000}};
  status.relayHost = "relay.example";
  const auto text = execute({"status"}, AppResponse{AppResponses::Status{status}});
  EXPECT_NE(text.out.find("awake until "), std::string::npos);
  EXPECT_NE(text.out.find("abcdefghi0  Phone"), std::string::npos);
  EXPECT_NE(text.out.find("pending"), std::string::npos);
  EXPECT_NE(text.out.find("relay: relay.example"), std::string::npos);
  const auto json = execute({"status", "--json"}, AppResponse{AppResponses::Status{status}});
  // With --json the output is exactly the status's JSON dump and one newline.
  EXPECT_EQ(json.out, status.toJSON().dump() + "\n");
  // awakeUntil 999'999 lies before now 1'000'000, so the text says asleep.
  status.awakeUntil = 999'999;
  EXPECT_NE(Ctl::describeStatus(status, 1'000'000).find("asleep"), std::string::npos);
}

// An item is marked known by its bundle identifier or by its whole name in any case, never by a
// known name inside a longer one; each line is the name, then the path when there is one, then the
// mark.
TEST(CtlExecuteTest, LoginItemsMarkTheKnownAppsByBundleIDOrName) {
  const std::vector<LoginItem> items = {
      {"Zed", "/app/bin/zed", "dev.zed.Zed"},
      {"Code", std::nullopt, "com.microsoft.VSCodeInsiders"},  // the identifier names the app
      {"tailscale", "/usr/bin/tailscale-systray"},             // the name, in another case
      {"Cursor helper", "/opt/cursor/helper"},                 // a known name inside is not it
      {"Dropbox", std::nullopt, "com.dropbox.Dropbox"},
      {"syncthing.service", "/usr/lib/systemd/user/syncthing.service"},
  };
  const auto run = execute({"login-items"}, AppResponse{AppResponses::LoginItems{items}});
  EXPECT_EQ(run.status, Ctl::done);
  EXPECT_EQ(run.out,
            "Zed  /app/bin/zed  [known: Zed, Assistants and editors]\n"
            "Code  [known: Visual Studio Code, Assistants and editors]\n"
            "tailscale  /usr/bin/tailscale-systray  [known: Tailscale, Remote access]\n"
            "Cursor helper  /opt/cursor/helper\n"
            "Dropbox\n"
            "syncthing.service  /usr/lib/systemd/user/syncthing.service\n");
  // A missing list, as opposed to an empty one, prints a single notice.
  EXPECT_EQ(execute({"login-items"}, AppResponse{AppResponses::LoginItems{std::nullopt}}).out,
            "no list available\n");
}

TEST(CtlQRCodeTest, RendersTwoModulesPerCell) {
  const std::string code = Ctl::qrCode("torvo://pair?x=1");
  // Version 1 is 21 modules, 25 with the quiet zone: 13 lines of 25 cells.
  std::size_t lines = 0;
  // The 25 module rows pair into 12 full lines plus one line holding only the last row.
  for (char c : code) lines += c == '\n';
  EXPECT_EQ(lines, 13u);
  EXPECT_NE(code.find("\u2588"), std::string::npos);
}

}  // namespace
}  // namespace torvo
