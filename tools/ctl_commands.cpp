/*
 * Implements torvo-ctl's front end. parse turns the arguments into an Invocation: --socket and
 * help are handled first, then the first remaining word is looked up in a table of commands, each
 * with an arity check and a build function that fills in the request and flags. execute sends the
 * request through the given Sender, writes the response to out or err, and returns an exit code.
 * Helpers render the status as text, draw a QR code with block characters, describe login items,
 * and rewrite a pairing link's relay for a web phone page.
 */
#include "tools/ctl_commands.h"

#include <qrencode.h>

#include <memory>
#include <optional>
#include <sstream>

#include "kit/pairing.h"
#include "kit/unicode_text.h"
#include "kit/url.h"
#include "setup/login_apps.h"
#include "setup/report_text.h"
#include "tools/cli_text.h"

namespace torvo::Ctl {

namespace {

using CliText::localTime;
using CliText::number;

std::string optionalTime(const std::optional<std::int64_t>& t) {
  // A missing last check-in shows as "never".
  return t ? localTime(*t) : "never";
}

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// An http or https address with a host and without a fragment (the fragment carries the link).
bool isWebPage(const std::string& text) {
  const auto url = Url::parse(text);
  return url && url->isWeb() && !url->fragment;
}

// The known app a login item belongs to: by its bundle identifier, else by its name in any case.
std::optional<KnownApp> knownAppOf(const LoginItem& item) {
  // The bundle identifier is tried first. Names are compared lower-cased on both sides, and the
  // first known app whose name matches wins.
  if (auto app = LoginApps::knownApp(item.bundleID)) return app;
  for (const auto& app : LoginApps::known()) {
    if (ReportText::lowered(app.name) == ReportText::lowered(item.name)) return app;
  }
  return std::nullopt;
}

// "name  path", with "  [known: <app>, <group title>]" for a known app.
std::string describeLoginItem(const LoginItem& item) {
  std::string line = item.name;
  if (item.path) line += "  " + *item.path;
  if (const auto app = knownAppOf(item)) {
    line += "  [known: " + std::string(app->name) + ", " + std::string(title(app->group)) + "]";
  }
  return line;
}

}  // namespace

std::string helpText() {
  return "usage: torvo-ctl [--socket PATH] COMMAND\n"
         "commands:\n"
         "  status [--json]            show the agent's status\n"
         "  pair [--web URL]           start pairing a phone (link and QR code); with --web, the\n"
         "                             QR code opens the web phone at URL (for example\n"
         "                             https://RELAY:8443/phone/) already paired; the page's\n"
         "    [--phone-relay URL]       link names URL as its relay (the agent's relay as the\n"
         "                             phone reaches it) instead of the agent's own address\n"
         "  cancel-pairing KID         cancel a pending pairing\n"
         "  remove KID                 remove a paired phone\n"
         "  reset-pairing              remove every phone\n"
         "  wake HOURS                 keep this computer awake for HOURS\n"
         "  end                        end the Wake\n"
         "  interval MINUTES           set the check-in interval (15, 30 or 60)\n"
         "  check-in                   check in with the relay now\n"
         "  setup-apply [--wake-for-network] [--restart-after-power-cut] [--pause-updates]\n"
         "  setup-undo                 undo the system setup\n"
         "  note-screen-lock off|immediate|SECONDS\n"
         "                             record the screen-lock delay before the app changed it\n"
         "  login-items                list the console user's login items (XDG autostart\n"
         "                             entries and systemd user units), marking known apps\n"
         "  doctor                     check what the agent needs on this machine and say what\n"
         "                             to fix (exit status 1 when something blocks use)\n"
         "The socket is $TORVO_AGENT_SOCKET unless --socket is given.\n";
}

namespace {

// One torvo-ctl command: its name, the words it takes after its name, and how it fills in the
// Invocation from them. Words that do not fit `takes` are refused with the name and `usage`.
struct Command {
  enum class Takes { nothing, oneWord, anyWords };
  using Build = std::expected<void, std::string> (*)(const Command& self,
                                                     const std::vector<std::string>& words,
                                                     Invocation& invocation);

  std::string_view name;
  Takes takes;
  std::string_view usage;  // after the name: what the command wants; empty where it refuses nothing
  Build build;

  // The message is the name followed by the usage, for example "wake needs a whole number of
  // HOURS".
  std::unexpected<std::string> refusal() const {
    return std::unexpected(std::string(name) + " " + std::string(usage));
  }
  bool fits(std::size_t count) const {
    switch (takes) {
      case Takes::nothing: return count == 0;
      case Takes::oneWord: return count == 1;
      // With anyWords, every count fits; the build function checks the words itself.
      case Takes::anyWords: return true;
    }
    return false;
  }
};

using Built = std::expected<void, std::string>;
using Words = std::vector<std::string>;

// A command without arguments that sends one request.
template <class Request>
Built plain(const Command&, const Words&, Invocation& invocation) {
  invocation.request.value = Request{};
  return {};
}

// A command that names one device by its KID.
template <class Request>
Built forKid(const Command& self, const Words& words, Invocation& invocation) {
  // A request is JSON text: a KID that is not valid UTF-8 cannot be sent (and is no KID).
  if (!UnicodeText::isValidUTF8(words[0])) {
    // fits has already made sure there is exactly one word, so words[0] exists.
    return std::unexpected(std::string(self.name) + ": the KID is not valid text");
  }
  invocation.request.value = Request{words[0]};
  return {};
}

// A command that sends one whole number.
template <class Request>
Built wholeNumber(const Command& self, const Words& words, Invocation& invocation) {
  const auto value = number(words[0]);
  // A word that number rejects yields the command's usage message.
  if (!value) return self.refusal();
  invocation.request.value = Request{*value};
  return {};
}

Built status(const Command& self, const Words& words, Invocation& invocation) {
  // Only a single "--json" is accepted: "status --json x" and "status x" are both refused.
  invocation.json = words.size() == 1 && words[0] == "--json";
  if (!words.empty() && !invocation.json) return self.refusal();
  invocation.request.value = AppRequests::GetStatus{};
  return {};
}

// pair [--web URL [--phone-relay URL]]
Built pair(const Command& self, const Words& words, Invocation& invocation) {
  invocation.request.value = AppRequests::AddDevice{};
  if (words.empty()) return {};
  // Accepted shapes: no words (a plain pairing), two words "--web URL", or four with
  // "--phone-relay" third. The order is fixed, so "--phone-relay X --web Y" is refused because
  // words[0] is not "--web".
  const bool withRelay = words.size() == 4 && words[2] == "--phone-relay";
  if ((words.size() != 2 && !withRelay) || words[0] != "--web") return self.refusal();
  if (!isWebPage(words[1])) return std::unexpected("pair --web needs an http or https URL without a #fragment");
  invocation.webPage = words[1];
  if (withRelay) {
    const auto relay = Url::parse(words[3]);
    // The relay URL must also have no query, while the page URL may have one.
    if (!relay || !relay->isWeb() || relay->query || relay->fragment) {
      return std::unexpected("pair --phone-relay needs an http or https URL without a query or #fragment");
    }
    invocation.phoneRelay = words[3];
  }
  return {};
}

Built doctor(const Command&, const Words&, Invocation& invocation) {
  invocation.doctor = true;
  return {};
}

Built setupApply(const Command&, const Words& words, Invocation& invocation) {
  SetupChoices choices;
  // Repeating an option only sets its flag again. With no options, the request carries the default
  // choices.
  for (const auto& option : words) {
    if (option == "--wake-for-network") {
      choices.wakeForNetwork = true;
    } else if (option == "--restart-after-power-cut") {
      choices.restartAfterPowerCut = true;
    } else if (option == "--pause-updates") {
      choices.pauseUpdates = true;
    } else {
      return std::unexpected("unknown setup-apply option " + option);
    }
  }
  invocation.request.value = AppRequests::ApplySetup{choices};
  return {};
}

Built noteScreenLock(const Command& self, const Words& words, Invocation& invocation) {
  ScreenLockSetting setting;
  if (words[0] == "off") {
    setting = ScreenLockSetting::off();
  } else if (words[0] == "immediate") {
    setting = ScreenLockSetting::immediate();
  } else if (const auto seconds = number(words[0]); seconds && *seconds >= 0) {
    setting = ScreenLockSetting::seconds(*seconds);
  } else {
    return self.refusal();
  }
  invocation.request.value = AppRequests::NoteUserChange{UserChange{setting}};
  return {};
}

using Takes = Command::Takes;
constexpr std::string_view noArguments = "takes no arguments";

// Commands are found by a linear search for the first matching name; each name appears once.
constexpr Command commands[] = {
    {"status", Takes::anyWords, noArguments, status},
    {"pair", Takes::anyWords, "takes only --web URL [--phone-relay URL]", pair},
    {"reset-pairing", Takes::nothing, noArguments, plain<AppRequests::ResetPairing>},
    {"end", Takes::nothing, noArguments, plain<AppRequests::EndWake>},
    {"check-in", Takes::nothing, noArguments, plain<AppRequests::CheckInNow>},
    {"setup-undo", Takes::nothing, noArguments, plain<AppRequests::UndoSetup>},
    {"login-items", Takes::nothing, noArguments, plain<AppRequests::GetLoginItems>},
    {"doctor", Takes::nothing, noArguments, doctor},
    {"cancel-pairing", Takes::oneWord, "needs a KID", forKid<AppRequests::CancelPairing>},
    {"remove", Takes::oneWord, "needs a KID", forKid<AppRequests::RemoveDevice>},
    {"wake", Takes::oneWord, "needs a whole number of HOURS", wholeNumber<AppRequests::WakeNow>},
    {"interval", Takes::oneWord, "needs a whole number of MINUTES", wholeNumber<AppRequests::SetCheckIn>},
    {"setup-apply", Takes::anyWords, "", setupApply},
    {"note-screen-lock", Takes::oneWord, "needs off, immediate or SECONDS", noteScreenLock},
};

}  // namespace

std::expected<Invocation, std::string> parse(const std::vector<std::string>& args,
                                             const std::filesystem::path& defaultSocket) {
  Invocation invocation{.socket = defaultSocket};
  std::vector<std::string> words;
  // --socket and help are recognized anywhere, even after the command: "remove --socket /p KID"
  // leaves the words "remove KID". A later --socket overrides an earlier one, and help returns at
  // once without checking the remaining arguments.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket") {
      // A trailing --socket with no path after it is an error.
      if (i + 1 >= args.size()) return std::unexpected("--socket needs a path");
      invocation.socket = args[++i];
    } else if (args[i] == "--help" || args[i] == "-h" || args[i] == "help") {
      invocation.help = true;
      return invocation;
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty()) return std::unexpected("no command given");
  // The words after the command name are the ones the command's arity check and build function
  // see.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  for (const Command& command : commands) {
    if (command.name != words[0]) continue;
    if (!command.fits(rest.size())) return command.refusal();
    if (auto built = command.build(command, rest, invocation); !built) {
      return std::unexpected(std::move(built.error()));
    }
    return invocation;
  }
  return std::unexpected("unknown command " + words[0]);
}

std::string describeStatus(const AgentStatus& status, std::int64_t now) {
  std::ostringstream out;
  out << "version: " << status.version << (status.simulate ? " (simulate)" : "") << "\n";
  out << "mac: " << status.macName << "\n";
  if (status.isAwake(now)) {
    out << "awake until " << localTime(*status.awakeUntil);
    if (status.wokenBy) out << " (woken by " << status.wokenBy->name << ")";
    out << "\n";
  } else {
    out << "asleep (no Wake running)\n";
  }
  // A missing battery level shows as "none".
  out << "battery: " << (status.battery ? std::to_string(*status.battery) + "%" : "none")
      << ", charging: " << yesNo(status.charging) << ", on charger: " << yesNo(status.onCharger)
      << "\n";
  out << "last check-in: " << optionalTime(status.lastCheckIn) << "\n";
  out << "next check-in: " << (status.nextCheckIn ? localTime(*status.nextCheckIn) : "none")
      << "\n";
  out << "check-in interval: " << status.config.checkInMinutes() << " minutes\n";
  // A reachability that has not been measured yet shows as "not tried yet", not as "no".
  out << "relay: " << status.relayHost << ", reachable: "
      << (status.relayReachable ? yesNo(*status.relayReachable) : "not tried yet")
      << (status.clockLooksWrong ? " (clock looks wrong)" : "") << "\n";
  out << "drops: invalid " << status.drops.invalid << ", replay " << status.drops.replay
      << ", clock " << status.drops.clock << ", role " << status.drops.role << "\n";
  out << "devices: " << status.devices.size() << "\n";
  for (const auto& device : status.devices) {
    // A device that was never seen is shown as pending.
    out << "  " << device.kid << "  " << device.name << "  paired " << localTime(device.pairedAt)
        << (device.lastSeen ? ", last seen " + localTime(*device.lastSeen) : ", pending")
        << "\n";
  }
  return out.str();
}

std::string qrCode(const std::string& text) {
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (code == nullptr) return "";
  const int quiet = 2;
  // A border of two quiet modules goes on each side. For width 21, size is 25.
  const int size = code->width + 2 * quiet;
  auto dark = [&](int row, int column) {
    row -= quiet;
    column -= quiet;
    if (row < 0 || column < 0 || row >= code->width || column >= code->width) return false;
    // In each module byte of libqrencode, the lowest bit is set for a dark module.
    return (code->data[row * code->width + column] & 1) != 0;
  };
  // Light modules are drawn, dark ones left blank, so the code reads on a dark terminal.
  std::string out;
  // Each text line covers two module rows with half-block characters: a full block when both are
  // light, an upper half when only the top one is, a lower half when only the bottom one is. With
  // size 25, this gives 13 lines; the last line's missing bottom row counts as dark.
  for (int row = 0; row < size; row += 2) {
    for (int column = 0; column < size; ++column) {
      const bool top = !dark(row, column);
      const bool bottom = row + 1 < size && !dark(row + 1, column);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += "\n";
  }
  return out;
}

std::string linkForWebPage(const std::string& page, const std::string& link,
                           const std::optional<std::string>& phoneRelay) {
  const auto pageURL = Url::parse(page);
  auto pairing = Pairing::fromString(link);
  // If the page or the link does not parse, the link is returned unchanged.
  if (!pageURL || !pageURL->host || !pairing) return link;
  if (phoneRelay) {
    // An explicit phone relay replaces the link's relay as given; if the link cannot be rebuilt,
    // the original link is kept.
    pairing->relay = *phoneRelay;
    const auto rebuilt = pairing->url();
    return rebuilt ? *rebuilt : link;
  }
  const auto relayURL = Url::parse(pairing->relay);
  // Otherwise the relay is rewritten only when the page is https, the relay is plain http on the
  // same host name, and the relay path is empty or "/".
  if (!relayURL || !relayURL->host || !pageURL->hasScheme("https") || !relayURL->hasScheme("http") ||
      relayURL->hostName() != pageURL->hostName() || (!relayURL->path.empty() && relayURL->path != "/")) {
    return link;
  }
  pairing->relay = "https://" + *pageURL->host + (pageURL->port.empty() ? "" : ":" + pageURL->port);
  const auto rebuilt = pairing->url();
  return rebuilt ? *rebuilt : link;
}

std::string webPairingLink(const std::string& page, const std::string& link) {
  // The pairing link goes percent-encoded into the page's fragment; isWebPage already made sure
  // the page has no fragment of its own.
  return page + "#" + PercentEncoding::encode(link);
}

int execute(const Invocation& invocation, const Sender& send, std::ostream& out,
            std::ostream& err, std::int64_t now) {
  // Help is printed without contacting the agent.
  if (invocation.help) {
    out << helpText();
    return done;
  }
  const auto result = send(invocation.request);
  if (!result) {
    err << "torvo-ctl: couldn't reach the agent at " << invocation.socket.string() << ": "
        << AgentClient::describe(result.error());
    // A connection the agent rejected gets an extra note after the transport error.
    if (const auto* frame = std::get_if<FrameError>(&result.error());
        frame && frame->kind() == FrameError::Kind::peerRejected) {
      err << " (the agent refused this connection)";
    }
    err << "\n";
    return unreachable;
  }
  return std::visit(
      [&](const auto& response) -> int {
        using T = std::decay_t<decltype(response)>;
        // A refusal gives the exit code refused; every other response falls through to done.
        if constexpr (std::is_same_v<T, AppResponses::Refused>) {
          err << "torvo-ctl: the agent refused: " << response.text << "\n";
          return refused;
        } else if constexpr (std::is_same_v<T, AppResponses::Status>) {
          if (invocation.json) {
            out << response.status.toJSON().dump() << "\n";
          } else {
            out << describeStatus(response.status, now);
          }
        } else if constexpr (std::is_same_v<T, AppResponses::Pairing>) {
          out << "link: " << response.url << "\n";
          std::string shown = response.url;
          if (!invocation.webPage.empty()) {
            const std::string forPage = linkForWebPage(invocation.webPage, response.url, invocation.phoneRelay);
            // The "web relay" line appears only when linkForWebPage actually changed the relay.
            if (forPage != response.url) {
              out << "web relay: " << Pairing::fromString(forPage)->relay
                  << (invocation.phoneRelay ? " (--phone-relay)"
                                            : " (the page's own origin: a page over https reaches no "
                                              "plain-http relay)")
                  << "\n";
            }
            // With --web, the QR code carries the web page link instead of the raw pairing link.
            shown = webPairingLink(invocation.webPage, forPage);
            out << "web: " << shown << "\n";
          }
          out << "kid: " << response.kid << "\n"
              << "expires: " << localTime(response.expiresAt) << "\n"
              << qrCode(shown);
        } else if constexpr (std::is_same_v<T, AppResponses::Undone>) {
          for (const auto& item : response.result.restored) out << "restored: " << item << "\n";
          for (const auto& item : response.result.failed) out << "failed: " << item << "\n";
          // With nothing restored and nothing failed, the output says there was nothing to undo.
          if (response.result.restored.empty() && response.result.failed.empty()) {
            out << "nothing to undo\n";
          }
        } else if constexpr (std::is_same_v<T, AppResponses::LoginItems>) {
          // A missing list is reported as unavailable, while an empty list prints nothing.
          if (!response.items) {
            out << "no list available\n";
          } else {
            for (const auto& item : *response.items) out << describeLoginItem(item) << "\n";
          }
        } else {
          // Any other response only acknowledges the request.
          out << "ok\n";
        }
        return done;
      },
      result->value);
}

}  // namespace torvo::Ctl
