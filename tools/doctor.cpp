/*
 * Diagnoses whether this machine can use the agent by running fixed checks through a `Machine` and
 * printing one report line for each. Every check becomes a `Line` holding a mark, a check name, a
 * text and an optional fix; `run` gathers them in a fixed order, prints them aligned, then a
 * summary, and returns `usable` only when no line failed, so warnings and skips never change the
 * exit status. The socket check is the hinge: the agent status it reads feeds the relay checks,
 * which are skipped or left out without it. The relay checks rebuild the relay's URL with
 * `relayURL`, estimate traffic to the public relay with `dailyMessages`, and probe a local https
 * relay through `localAddress`.
 */
#include "tools/doctor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iomanip>

#include "app_socket/socket_io.h"
#include "base/paths.h"
#include "kit/pairing.h"
#include "kit/url.h"

namespace torvo::Doctor {
namespace {

// Only fail decides the exit status; warn is counted for the summary, and ok and skip are counted
// nowhere.
enum class Mark { ok, warn, fail, skip };

// One line of the report: "<mark>  <check>: <text> -- fix: <fix>".
struct Line {
  Mark mark = Mark::ok;
  std::string check;
  std::string text;
  // An empty fix prints no " -- fix:" part.
  std::string fix;
};

// The unit name as a string, built once so the messages below can join it with +.
const std::string unit(unitName);

// "alice (uid 1000)", or "uid 1000" for a user without a name.
std::string who(const User& user) {
  const std::string uid = "uid " + std::to_string(user.uid);
  return user.name.empty() ? uid : user.name + " (" + uid + ")";
}

// The bare name, or the uid when there is none, as the messages put it into "run torvo-ctl as
// ...".
std::string nameOf(const User& user) {
  return user.name.empty() ? "uid " + std::to_string(user.uid) : user.name;
}

// Tried in order: systemd present, unit file installed, unit active, unit starting at boot; the
// first that fails decides. For example, active "failed" with enabled "enabled" gives a fail whose
// fix is a restart and a look at the journal, while with enabled "disabled" the fix is enable
// --now.
Line serviceLine(const ServiceState& state) {
  const std::string check = "service";
  if (!state.systemdRunning) {
    return {Mark::warn, check,
            "systemd is not the service manager here (no /run/systemd/system), so " + unit +
                " cannot run; the agent has to be started some other way",
            ""};
  }
  if (!state.unitFile) {
    return {Mark::fail, check,
            unit + " is not installed (no unit file in /lib/systemd/system, "
                   "/usr/lib/systemd/system or /etc/systemd/system)",
            "install the torvo-agent package"};
  }
  // No answer from is-enabled counts as not starting at boot.
  const std::string enabled = state.enabled.value_or("no answer");
  // "static" and "generated" units have no [Install] section of their own and start with
  // whatever pulls them in; they cannot be enabled any further.
  const bool startsAtBoot = enabled == "enabled" || enabled == "static" || enabled == "generated";
  // A missing answer from is-active also fails, shown as "no answer".
  if (state.active != "active") {
    return {Mark::fail, check,
            unit + " is installed but not running (systemctl is-active: " +
                state.active.value_or("no answer") + ")",
            startsAtBoot ? "sudo systemctl restart " + unit + ", and see why it stopped with "
                               "journalctl -u " + unit
                         : "sudo systemctl enable --now " + unit};
  }
  if (!startsAtBoot) {
    return {Mark::warn, check,
            unit + " is running but not enabled (systemctl is-enabled: " + enabled +
                "), so it will not start after a restart",
            "sudo systemctl enable " + unit};
  }
  return {Mark::ok, check, unit + " is installed, enabled and running", ""};
}

// The refusal of a connection, said in terms of who this user is, who runs the agent and who
// sits at the screen.
Line refusedLine(const std::string& path, const std::string& how, const User& me,
                 const std::optional<User>& owner, const std::optional<User>& console) {
  const std::string check = "app socket";
  // Built up front because two branches end in it: when the user is allowed, the refusal can only
  // be of the program.
  const Line wrongProgram{Mark::fail, check,
                          path + " refuses this program" + how + ": " + who(me) +
                              " may use the agent, but it accepts only the installed torvo-ctl",
                          "run the torvo-ctl installed with the agent"};
  // Only the root service serves other users; an agent of any other user is in simulate mode
  // and serves its own user alone, whoever sits at the screen.
  if (owner && owner->uid != 0) {
    if (owner->uid == me.uid) return wrongProgram;
    return {Mark::fail, check,
            path + " refuses this user" + how + ": it belongs to an agent in simulate mode run "
                   "by " + who(*owner) + ", which accepts only that user",
            "run torvo-ctl as " + nameOf(*owner)};
  }
  // A console user who differs from this user explains the refusal; when they are the same, the
  // user was allowed.
  if (console && console->uid != me.uid) {
    return {Mark::fail, check,
            path + " refuses this user" + how + ": " + who(me) + " is not the console user " +
                who(*console),
            "run torvo-ctl as " + nameOf(*console) + ", the user at the screen"};
  }
  // Root with no one at the screen is allowed, so that case falls through to the program refusal.
  if (!console && me.uid != 0) {
    return {Mark::fail, check,
            path + " refuses this user" + how + ": " + who(me) +
                " is not root, and with no one at the screen the agent accepts only root",
            "run it as root (sudo torvo-ctl doctor), or log in at the screen"};
  }
  return wrongProgram;
}

struct SocketCheck {
  Line line;
  std::optional<AgentStatus> status;
};

// The verdict on the agent's answer over `socket`, owned by `owner`.
SocketCheck socketCheck(const std::filesystem::path& socket, const std::optional<User>& owner,
                        const AgentClient::Result& result, bool systemdRunning, const User& me,
                        const std::optional<User>& console) {
  const std::string check = "app socket";
  const std::string path = socket.string();
  // A Status answer passes the status on to the relay checks; any other answer fails without one.
  if (result) {
    if (const auto* answer = std::get_if<AppResponses::Status>(&result->value)) {
      return {{Mark::ok, check,
               path + " answers: torvo-agent " + answer->status.version +
                   (answer->status.simulate ? " in simulate mode" : ""),
               ""},
              answer->status};
    }
    return {{Mark::fail, check,
             path + " answered the status request with \"" +
                 std::string(result->caseName()) + "\"",
             "use the torvo-ctl that came with the agent"}};
  }
  // The general fix; the system socket's own fix replaces it, chosen by whether systemd is
  // present.
  std::string notRunningFix =
      "start the agent that owns this socket, or point TORVO_AGENT_SOCKET (or --socket) at the "
      "socket of the running one";
  if (socket == AgentPaths::system().socket) {
    notRunningFix = systemdRunning
                        ? "start the service: sudo systemctl start " + unit
                        : "start the root service: sudo torvo-agent --allowed-client "
                          "<the installed Torvo.app>";
  }
  const std::string unreadableFix = "use the torvo-ctl that came with the agent";
  const auto* frame = std::get_if<FrameError>(&result.error());
  // An error that is not a frame error cannot be split further and is reported through the
  // client's own description.
  if (frame == nullptr) {
    return {{Mark::fail, check,
             "the agent's answer over " + path + " could not be read (" +
                 AgentClient::describe(result.error()) + ")",
             unreadableFix}};
  }
  switch (frame->kind()) {
    case FrameError::Kind::connect:
      // The code of a connect error is an errno value, or the IO library's own code for a socket
      // path that is too long.
      switch (frame->code()) {
        case ENOENT:
          return {{Mark::fail, check, "no socket at " + path + ": the agent is not running",
                   notRunningFix}};
        case ECONNREFUSED:
          return {{Mark::fail, check,
                   "nothing listens on " + path + ": the agent is not running",
                   notRunningFix}};
        case EACCES:
        case EPERM:
          return {refusedLine(path, " (no permission to connect)", me, owner, console)};
        case IO::pathTooLong:
          return {{Mark::fail, check, path + " is too long for a socket path",
                   "give a shorter path with --socket or TORVO_AGENT_SOCKET"}};
        // Any other connect code is spelled out with strerror and gets the not-running fix.
        default:
          return {{Mark::fail, check,
                   "cannot connect to " + path + ": " + std::strerror(frame->code()),
                   notRunningFix}};
      }
    case FrameError::Kind::peerRejected:
      return {refusedLine(path, "", me, owner, console)};
    case FrameError::Kind::timeout:
      return {{Mark::fail, check, "the agent at " + path + " did not answer in time",
               "see its log: journalctl -u " + unit + " or /var/log/torvo/agent.log"}};
    // Both kinds break out to the shared unreadable-answer line, with the frame's own text in it.
    case FrameError::Kind::tooLarge:
    case FrameError::Kind::truncated:
      break;
  }
  return {{Mark::fail, check,
           "the agent's answer over " + path + " could not be read (" + frame->text() + ")",
           unreadableFix}};
}

Line logindLine(const Outcome& outcome) {
  const std::string check = "logind";
  if (outcome) return {Mark::ok, check, "org.freedesktop.login1 answers on the system bus", ""};
  return {Mark::fail, check,
          "org.freedesktop.login1 does not answer on the system bus (" + outcome.error() +
              "), so the agent cannot hold this machine awake",
          "make sure dbus and systemd-logind (or elogind) run"};
}

// A clock without wake alarms only warns, since Wakes still run while the machine is awake.
Line wakeClockLine(const WakeClock::Probe& probe) {
  const std::string check = "wake clock";
  if (probe.canWake) {
    return {Mark::ok, check,
            "a real-time clock with wake alarms: scheduled wakes from sleep work", ""};
  }
  return {Mark::warn, check,
          probe.reason + ": Wakes still work, scheduled wakes from sleep do not", ""};
}

// Which way the installed service's command line sets the return to sleep after the check-in
// of its own alarm. Either is the owner's choice, so the line only informs.
Line backToSleepLine(const ServiceState& state) {
  // An unknown setting is a skip, with the reason depending on whether systemd is present; either
  // known setting is ok.
  const std::string check = "back to sleep";
  if (!state.returnsToSleep) {
    return {Mark::skip, check,
            state.systemdRunning
                ? "unknown: systemctl shows no command line for " + unit
                : "unknown: without systemd there is no service command line to read",
            ""};
  }
  if (*state.returnsToSleep) {
    return {Mark::ok, check,
            "on: after a check-in that its own alarm woke the machine for, the agent suspends "
            "it again when no Wake runs and nobody uses it",
            ""};
  }
  return {Mark::ok, check,
          "off (--no-return-to-sleep): after its alarm's check-in the machine stays awake "
          "until its own idle policy suspends it",
          ""};
}

// Needs the status from the socket check; without one it skips, and with an empty relay host it
// fails.
Line relayLine(Machine& machine, const std::optional<AgentStatus>& status,
               const std::optional<std::string>& agentRelay) {
  const std::string check = "relay";
  if (!status) {
    return {Mark::skip, check,
            "not checked: its address comes from the agent's status, which the app socket "
            "check could not read",
            ""};
  }
  if (status->relayHost.empty()) {
    return {Mark::fail, check, "the agent names no relay",
            "restart the agent with --relay URL"};
  }
  const std::string url = relayURL(status->relayHost, agentRelay);
  const std::string onlyTheHost =
      url == agentRelay ? ""
                        : " (its status names only the host " + status->relayHost +
                              ", not the scheme, port or path; as root the check reads the "
                              "whole address)";
  const Outcome health = machine.relayHealth(url);
  const std::optional<bool> agentReached = status->relayReachable;
  // The health probe here decides first; a failed probe only warns when the agent's last check-in
  // reached its relay.
  if (health) {
    return {Mark::ok, check,
            url + " answers its health check" +
                (agentReached == false
                     ? " (the agent's last attempt failed; it asks again at its next check-in)"
                     : ""),
            ""};
  }
  if (agentReached == true) {
    return {Mark::warn, check,
            url + " did not answer here (" + health.error() +
                "), but the agent reached its relay at its last check-in" + onlyTheHost,
            ""};
  }
  return {Mark::fail, check,
          url + " did not answer (" + health.error() + ")" +
              (agentReached == false ? ", and the agent's last attempt failed too"
                                     : ", and the agent has not reached it yet"),
          "check this machine's network, name resolution, proxy and firewall for " +
              status->relayHost};
}

// The host of `url` as names and addresses are compared; empty when `url` has none.
std::string hostOf(const std::string& url) {
  // Hosts are taken from parsed URLs so scheme, port and path do not affect a comparison.
  const auto parsed = Url::parse(url);
  return parsed ? parsed->hostName() : "";
}

// A relay that runs on the machine that sleeps cannot take a phone's command while it sleeps.
// Only the root service is meant to run unattended; a simulated agent on a local relay is a
// trial. Nothing to say otherwise.
std::optional<Line> relayPlaceLine(Machine& machine, const std::optional<AgentStatus>& status,
                                   const std::string& url) {
  // No warning for a simulated agent, or when the host cannot be read or is not this machine's.
  if (!status || status->simulate) return std::nullopt;
  const std::string host = hostOf(url);
  if (host.empty() || !machine.onThisMachine(host)) return std::nullopt;
  return Line{Mark::warn, "relay place",
              url + " runs on this machine: while it sleeps no phone can reach the relay, so a "
                    "command waits until the machine's next check-in and a Wake can start no sooner",
              "run the relay where it is always on (a home server, a router, or the public relay " +
                  std::string(Pairing::defaultRelay) +
                  ") and give the agent that --relay URL, then torvo-ctl reset-pairing"};
}

// The public relay limits each client address to a number of messages a day and bans one that
// keeps going: the estimate of what the agent sends it, with the fix when it is too many.
std::optional<Line> relayBudgetLine(const std::optional<AgentStatus>& status, const std::string& url) {
  // Only for the public relay, matched by host; a phone counts only once it has a lastSeen.
  if (!status || hostOf(url) != hostOf(std::string(Pairing::defaultRelay))) return std::nullopt;
  const std::int64_t phones = std::count_if(status->devices.begin(), status->devices.end(),
                                            [](const DeviceInfo& device) { return device.lastSeen.has_value(); });
  const std::int64_t minutes = status->config.checkInMinutes();
  // For example 2 phones checking in every 15 minutes give 2 × 96 = 192 messages a day.
  const std::int64_t daily = dailyMessages(phones, minutes);
  const std::string limit = std::to_string(publicRelayDailyMessages);
  const std::string estimate = "about " + std::to_string(daily) + " messages a day to the public relay (" +
                               std::to_string(phones) + (phones == 1 ? " phone" : " phones") +
                               ", a report to each every " + std::to_string(minutes) + " min)";
  if (daily <= publicRelayDailyMessages) {
    return Line{Mark::ok, "relay budget", estimate + ", within its " + limit + " a day per address", ""};
  }
  std::string fix = "a relay of your own (torvo-relay on an always-on machine), given to the agent with --relay";
  // Tries 30 and then 60 minutes, only when longer than the current interval; the first that fits
  // the limit is put before the own-relay fix, and if neither fits only the own-relay fix remains.
  for (const std::int64_t longer : {30, 60}) {
    if (longer > minutes && dailyMessages(phones, longer) <= publicRelayDailyMessages) {
      fix = "check in less often: torvo-ctl interval " + std::to_string(longer) + " (about " +
            std::to_string(dailyMessages(phones, longer)) + " a day), or " + fix;
      break;
    }
  }
  return Line{Mark::warn, "relay budget",
              estimate + ": more than the " + limit +
                  " a day it takes from one address; past them it refuses the agent's messages, "
                  "and it bans an address that keeps sending",
              fix};
}

// The https side of a torvo-relay service on this machine: the fingerprint a person compares
// with the one the phone's browser shows before trusting the certificate.
std::optional<Line> relayServiceLine(Machine& machine) {
  const std::string check = "web phone relay";
  const std::string unit(relayUnitName);
  const std::optional<RelayService> service = machine.relayService();
  // A relay service that is missing or not active adds no line at all.
  if (!service || service->active != "active") return std::nullopt;
  if (!service->tlsListen) {
    return Line{Mark::warn, check,
                unit + " serves http only: phones' browsers run the web phone only over https",
                "give it --listen-tls with a certificate (man torvo-relay)"};
  }
  const std::string port = service->tlsListen->substr(service->tlsListen->rfind(':') + 1);
  // The certificate is read by connecting to the listen address, with wildcard hosts mapped to
  // loopback.
  const auto fingerprint = machine.certificateFingerprint(localAddress(*service->tlsListen));
  if (!fingerprint) {
    return Line{Mark::warn, check,
                unit + " should serve https on port " + port + ", but it did not answer here (" +
                    fingerprint.error() + ")",
                "see journalctl -u " + unit};
  }
  return Line{Mark::ok, check,
              unit + " serves the web phone at https://<this machine>:" + port +
                  "/phone/ with the certificate SHA-256 " + *fingerprint +
                  "; a phone's browser shows this fingerprint before it accepts the certificate",
              ""};
}

Line consoleLine(const std::optional<User>& console) {
  const std::string check = "console user";
  if (console) return {Mark::ok, check, who(*console) + " is at the screen", ""};
  return {Mark::warn, check, "no one at the screen: only root may use the agent", ""};
}

// One line per wired interface; with none, a single warning stands for all of them.
std::vector<Line> wakeOnLanLines(const std::vector<WiredInterface>& interfaces) {
  const std::string check = "wake-on-lan";
  if (interfaces.empty()) {
    return {{Mark::warn, check,
             "no wired network interface, so phones cannot wake this machine over the network",
             ""}};
  }
  std::vector<Line> lines;
  for (const auto& interface : interfaces) {
    const std::string name = interface.name + ": ";
    switch (interface.wakeOnLan) {
      case WakeOnLan::on:
        lines.push_back({Mark::ok, check, name + "supported, on", ""});
        break;
      case WakeOnLan::off:
        lines.push_back({Mark::warn, check, name + "supported, off",
                         "the setup's wake for network access turns it on "
                         "(torvo-ctl setup-apply --wake-for-network)"});
        break;
      case WakeOnLan::notSupported:
        lines.push_back({Mark::warn, check, name + "not supported", ""});
        break;
      case WakeOnLan::needsRoot:
        lines.push_back({Mark::warn, check, name + "unknown: only root may read the setting",
                         "run sudo torvo-ctl doctor to see it"});
        break;
      case WakeOnLan::unreadable:
        lines.push_back({Mark::warn, check, name + "unknown: " + interface.detail, ""});
        break;
    }
  }
  return lines;
}

const char* marker(Mark mark) {
  switch (mark) {
    case Mark::ok: return "ok";
    case Mark::warn: return "WARN";
    case Mark::fail: return "FAIL";
    case Mark::skip: return "SKIP";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

}  // namespace

// Messages per day rounded up: for 3 phones every 7 minutes, (1440 + 6) / 7 = 206 check-ins, so
// 618. The divisor is held at least 1 so an interval of zero never divides by zero.
std::int64_t dailyMessages(std::int64_t phones, std::int64_t checkInMinutes) {
  const std::int64_t minutesPerDay = 24 * 60;
  return phones * ((minutesPerDay + checkInMinutes - 1) / std::max<std::int64_t>(1, checkInMinutes));
}

// The last colon splits host from port, so colons inside a bracketed IPv6 host stay with the host,
// and the port keeps its colon.
std::string localAddress(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return listen;
  const std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon);
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1" + port;
  if (host == "[::]") return "[::1]" + port;
  return listen;
}

std::string relayURL(const std::string& relayHost, const std::optional<std::string>& agentRelay) {
  // The agent's whole relay is used only when its host is the one in the status, so a scheme, port
  // or path from it is never joined to another host.
  if (agentRelay) {
    if (const auto url = Url::parse(*agentRelay); url && url->host == relayHost) return *agentRelay;
  }
  // A relay text that is not a URL with a host comes through whole; it is used as it is when
  // it reads as one after all.
  if (const auto url = Url::parse(relayHost); url && url->host && !url->host->empty()) {
    return relayHost;
  }
  return "https://" + relayHost;
}

int run(Machine& machine, std::ostream& out) {
  // The current and console users are read once and shared by the socket-refusal text and the
  // console line.
  const User me = machine.currentUser();
  const std::optional<User> console = machine.consoleUser();

  std::vector<Line> lines;
  const ServiceState service = machine.service();
  lines.push_back(serviceLine(service));
  // The socket check runs before any relay check because its status is what they read.
  const SocketCheck socket = socketCheck(machine.socketPath(), machine.socketOwner(),
                                         machine.agentStatus(), service.systemdRunning, me,
                                         console);
  lines.push_back(socket.line);
  lines.push_back(logindLine(machine.logind()));
  lines.push_back(wakeClockLine(machine.wakeClock()));
  lines.push_back(backToSleepLine(service));
  // The devices file names the relay whole, where this user may read it.
  const std::optional<std::string> agentRelay =
      socket.status ? machine.agentRelay() : std::nullopt;
  lines.push_back(relayLine(machine, socket.status, agentRelay));
  // The place and budget lines need a relay to name, so an empty relay host leaves them out.
  if (socket.status && !socket.status->relayHost.empty()) {
    const std::string url = relayURL(socket.status->relayHost, agentRelay);
    if (auto line = relayPlaceLine(machine, socket.status, url)) lines.push_back(std::move(*line));
    if (auto line = relayBudgetLine(socket.status, url)) lines.push_back(std::move(*line));
  }
  if (auto line = relayServiceLine(machine)) lines.push_back(std::move(*line));
  lines.push_back(consoleLine(console));
  for (auto& line : wakeOnLanLines(machine.wiredInterfaces())) lines.push_back(std::move(line));

  int failed = 0;
  int warned = 0;
  for (const auto& line : lines) {
    failed += line.mark == Mark::fail;
    warned += line.mark == Mark::warn;
    // The marker is padded to six columns, left-aligned, so the check names line up, as in "WARN
    // relay: ...".
    out << std::left << std::setw(6) << marker(line.mark) << line.check << ": " << line.text;
    if (!line.fix.empty()) out << " -- fix: " << line.fix;
    out << "\n";
  }
  // For example one failure and two warnings print "result: 1 check failed, 2 warnings".
  out << "result: "
      << (failed == 0 ? std::string("nothing blocks use")
                      : std::to_string(failed) + (failed == 1 ? " check failed" : " checks failed"))
      << (warned == 0 ? ""
                      : ", " + std::to_string(warned) + (warned == 1 ? " warning" : " warnings"))
      << "\n";
  return failed == 0 ? usable : blocked;
}

}  // namespace torvo::Doctor
