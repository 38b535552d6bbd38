/*
 * Runs Doctor::run against a FakeDoctorMachine, whose fields each test changes, and reads the
 * printed report back into lines of mark, check name and text. The helper doctor() also enforces
 * the report's own rules on every run: the result line comes last, the exit status is blocked
 * exactly when some line is FAIL, and the result line names how many checks failed and how many
 * warnings there were. The tests then pin the marks and the wording check by check. They also
 * cover how torvo-ctl parses the doctor command.
 */
#include "tools/doctor.h"

#include <cerrno>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/fakes/fake_doctor_machine.h"
#include "kit/url.h"
#include "tools/ctl_commands.h"

namespace torvo {
namespace {

using Doctor::WakeOnLan;
using test::FakeDoctorMachine;

// For the fake's default picture and each of its variations in MachinePictures, these are exactly
// the lines printed, in this order. The lines "relay place", "relay budget" and "web phone relay"
// appear only under conditions that later tests set up, and they are looked up with findLine.
const std::vector<std::string> checkOrder = {
    "service", "app socket",   "logind",      "wake clock", "back to sleep",
    "relay",   "console user", "wake-on-lan"};

// One printed line, split into its first word (ok, WARN, FAIL or SKIP) and the rest. The rest is
// split again at the first ": ", so a check name may contain spaces, as "app socket" does.
struct Reported {
  std::string mark;
  std::string check;
  std::string text;  // reason and fix, as printed after "check: "
};

// What one run printed, read back line by line.
struct Report {
  // Stays -1 until doctor() stores what Doctor::run returned.
  int status = -1;
  std::string out;
  std::vector<Reported> lines;
  std::string result;

  std::vector<std::string> marks() const {
    std::vector<std::string> marks;
    for (const auto& line : lines) marks.push_back(line.mark);
    return marks;
  }
  // Returns the first line whose check matches. When the check is missing, it records a failure
  // and returns an empty line, so the caller's later expectations still run and print the report.
  Reported line(const std::string& check) const {
    for (const auto& line : lines) {
      if (line.check == check) return line;
    }
    ADD_FAILURE() << "no line for " << check << " in\n" << out;
    return {};
  }
};

// Parses a run's output. For example, "WARN service: systemd is not the service manager here"
// gives mark "WARN", check "service" and the text after ": ". While parsing, it counts FAIL and
// WARN marks so the result line and the exit status can be checked against them.
Report doctor(FakeDoctorMachine& machine) {
  Report report;
  std::ostringstream out;
  report.status = Doctor::run(machine, out);
  report.out = out.str();
  std::istringstream lines(report.out);
  int failed = 0;
  int warned = 0;
  for (std::string text; std::getline(lines, text);) {
    if (text.starts_with("result: ")) {
      report.result = text;
      continue;
    }
    // A check line is accepted only while no result line has been seen, so the result must be the
    // last line.
    EXPECT_TRUE(report.result.empty()) << "a check line after the result:\n" << report.out;
    Reported line;
    std::istringstream words(text);
    words >> line.mark;
    // std::ws skips the spaces after the mark. getline then reuses text to hold the remainder,
    // which starts with the check name.
    std::getline(words >> std::ws, text);
    const auto colon = text.find(": ");
    EXPECT_NE(colon, std::string::npos) << text;
    line.check = text.substr(0, colon);
    line.text = text.substr(colon + 2);
    failed += line.mark == "FAIL";
    warned += line.mark == "WARN";
    report.lines.push_back(line);
  }
  // The result line agrees with the lines above it and with the exit status.
  EXPECT_EQ(report.status, failed > 0 ? Doctor::blocked : Doctor::usable) << report.out;
  EXPECT_EQ(report.result.find("nothing blocks use") != std::string::npos, failed == 0)
      << report.out;
  // For example, two FAIL lines require "2 check" somewhere in the result line.
  if (failed > 0) {
    EXPECT_NE(report.result.find(std::to_string(failed) + " check"), std::string::npos)
        << report.out;
  }
  // " warning" must appear exactly when at least one line is WARN, and when it does, the result
  // must carry the count, as in "1 warning".
  EXPECT_EQ(report.result.find(" warning") != std::string::npos, warned > 0) << report.out;
  if (warned > 0) {
    EXPECT_NE(report.result.find(std::to_string(warned) + " warning"), std::string::npos)
        << report.out;
  }
  return report;
}

// Wraps a FrameError as a failed AgentClient result. This is how a connect, rejection or timeout
// failure on the app socket reaches the doctor.
AgentClient::Result frameError(FrameError error) { return std::unexpected(AgentClient::Error(error)); }

// Valid only while the fake's status holds a Status answer. Tests copy it, change fields and store
// it back before replacing it with an error.
AgentStatus statusOf(const FakeDoctorMachine& machine) {
  return std::get<AppResponses::Status>(machine.status->value).status;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DoctorTest, MachinePictures) {
  struct Case {
    std::string name;
    std::function<void(FakeDoctorMachine&)> change;
    std::vector<std::string> marks;  // per check, in checkOrder
    int status;
    std::string check;  // the line that must say `says`
    std::string says;
  };
  const Case cases[] = {
      {"all good", [](FakeDoctorMachine&) {},
       {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}, Doctor::usable,
       "app socket", "/var/run/Torvo/agent.sock answers: torvo-agent 9.8.7"},
      {"agent down",
       [](FakeDoctorMachine& m) {
         m.serviceState.active = "failed";
         m.status = frameError(FrameError::connect(ENOENT));
       },
       {"FAIL", "FAIL", "ok", "ok", "ok", "SKIP", "ok", "ok"}, Doctor::blocked,
       "app socket", "no socket at /var/run/Torvo/agent.sock: the agent is not running"},
      {"user refused",
       [](FakeDoctorMachine& m) {
         m.me = {1001, "bob"};
         m.status = frameError(FrameError(FrameError::Kind::peerRejected));
       },
       {"ok", "FAIL", "ok", "ok", "ok", "SKIP", "ok", "ok"}, Doctor::blocked,
       "app socket", "bob (uid 1001) is not the console user alice (uid 1000)"},
      {"no systemd",
       [](FakeDoctorMachine& m) { m.serviceState = {.systemdRunning = false}; },
       {"WARN", "ok", "ok", "ok", "SKIP", "ok", "ok", "ok"}, Doctor::usable,
       "service", "systemd is not the service manager here"},
      {"no console user, run by root",
       [](FakeDoctorMachine& m) {
         m.console = std::nullopt;
         m.me = {0, "root"};
       },
       {"ok", "ok", "ok", "ok", "ok", "ok", "WARN", "ok"}, Doctor::usable,
       "console user", "no one at the screen: only root may use the agent"},
      {"no wake clock",
       [](FakeDoctorMachine& m) { m.clock = {false, "no real-time clock under /sys/class/rtc"}; },
       {"ok", "ok", "ok", "WARN", "ok", "ok", "ok", "ok"}, Doctor::usable,
       "wake clock",
       "no real-time clock under /sys/class/rtc: Wakes still work, scheduled wakes from sleep "
       "do not"},
      {"relay down",
       [](FakeDoctorMachine& m) {
         AgentStatus status = statusOf(m);
         status.relayReachable = false;
         m.status = AppResponse{AppResponses::Status{status}};
         m.relayAnswer = std::unexpected("cannot connect: Connection refused");
       },
       {"ok", "ok", "ok", "ok", "ok", "FAIL", "ok", "ok"}, Doctor::blocked,
       "relay", "https://relay.example did not answer (cannot connect: Connection refused)"},
      {"logind down",
       [](FakeDoctorMachine& m) { m.logindAnswer = std::unexpected("cannot open the system bus"); },
       {"ok", "ok", "FAIL", "ok", "ok", "ok", "ok", "ok"}, Doctor::blocked,
       "logind", "does not answer on the system bus (cannot open the system bus)"},
      {"socket down, relay down too: the relay is not asked",
       [](FakeDoctorMachine& m) {
         m.status = frameError(FrameError::connect(ECONNREFUSED));
         m.relayAnswer = std::unexpected("no answer");
       },
       {"ok", "FAIL", "ok", "ok", "ok", "SKIP", "ok", "ok"}, Doctor::blocked,
       "relay", "not checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoctorMachine machine;
    c.change(machine);
    const Report report = doctor(machine);
    EXPECT_EQ(report.status, c.status) << report.out;
    EXPECT_EQ(report.marks(), c.marks) << report.out;
    std::vector<std::string> checks;
    for (const auto& line : report.lines) checks.push_back(line.check);
    EXPECT_EQ(checks, checkOrder) << report.out;
    EXPECT_TRUE(contains(report.line(c.check).text, c.says)) << report.out;
    // relaysAsked records each URL the doctor passed to relayHealth, so an empty list proves that
    // no health request was made.
    const bool relayChecked = report.line("relay").mark != "SKIP";
    EXPECT_EQ(machine.relaysAsked,
              relayChecked ? std::vector<std::string>{"https://relay.example"}
                           : std::vector<std::string>{});
  }
}

// State is built positionally as {systemdRunning, unitFile, enabled, active}. The cases show the
// outcomes. "not-found" with no unit file means not installed. A failed or inactive unit fails,
// with a restart fix or an "enable --now" fix. Missing answers count as not running. An active
// unit that is not enabled only warns. "static" counts as enabled. Without systemd the line warns
// and gives no fix.
TEST(DoctorTest, ServiceStates) {
  using State = Doctor::ServiceState;
  const std::filesystem::path unit = "/etc/systemd/system/torvo-agent.service";
  struct Case {
    State state;
    std::string mark;
    std::string says;
    std::string fix;
  };
  const Case cases[] = {
      {{true, std::nullopt, "not-found", "inactive"}, "FAIL", "is not installed",
       "install the torvo-agent package"},
      {{true, unit, "enabled", "failed"}, "FAIL",
       "installed but not running (systemctl is-active: failed)",
       "sudo systemctl restart torvo-agent.service"},
      {{true, unit, "disabled", "inactive"}, "FAIL", "installed but not running",
       "sudo systemctl enable --now torvo-agent.service"},
      {{true, unit, std::nullopt, std::nullopt}, "FAIL", "(systemctl is-active: no answer)",
       "sudo systemctl enable --now torvo-agent.service"},
      {{true, unit, "disabled", "active"}, "WARN",
       "running but not enabled (systemctl is-enabled: disabled)",
       "sudo systemctl enable torvo-agent.service"},
      {{true, unit, "static", "active"}, "ok", "installed, enabled and running", ""},
      {{false, std::nullopt, std::nullopt, std::nullopt}, "WARN", "cannot run", ""},
  };
  for (const auto& c : cases) {
    FakeDoctorMachine machine;
    machine.serviceState = c.state;
    const Reported line = doctor(machine).line("service");
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.mark, c.mark);
    EXPECT_TRUE(contains(line.text, c.says));
    // An empty fix means the line must carry no "-- fix:" part at all. Otherwise the fix must
    // follow the " -- fix: " separator exactly.
    if (c.fix.empty()) {
      EXPECT_FALSE(contains(line.text, "-- fix:"));
    } else {
      EXPECT_TRUE(contains(line.text, " -- fix: " + c.fix));
    }
  }
}

// The back-to-sleep line only informs: its mark is ok or SKIP, and the exit status stays usable in
// every case. With systemd but no readable command line, and without systemd at all, the line says
// unknown with different reasons.
TEST(DoctorTest, BackToSleepLineOnlyInforms) {
  struct Case {
    bool systemd;
    std::optional<bool> returnsToSleep;
    std::string line;  // mark, then the text after "back to sleep: "
  };
  const Case cases[] = {
      {true, true,
       "ok on: after a check-in that its own alarm woke the machine for, the agent suspends it "
       "again when no Wake runs and nobody uses it"},
      {true, false,
       "ok off (--no-return-to-sleep): after its alarm's check-in the machine stays awake until "
       "its own idle policy suspends it"},
      {true, std::nullopt,
       "SKIP unknown: systemctl shows no command line for torvo-agent.service"},
      {false, std::nullopt,
       "SKIP unknown: without systemd there is no service command line to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeDoctorMachine machine;
    machine.serviceState.systemdRunning = c.systemd;
    machine.serviceState.returnsToSleep = c.returnsToSleep;
    const Report report = doctor(machine);
    const Reported line = report.line("back to sleep");
    EXPECT_EQ(line.mark + " " + line.text, c.line) << report.out;
    EXPECT_EQ(report.status, Doctor::usable) << report.out;
  }
}

// Every case must give a FAIL app socket line with a "-- fix:" part. The relay must be skipped and
// never asked. The reason is searched only before " -- fix: " and the fix only after it. Which
// wording appears depends on the connect errno, on whether this user is the console user or root,
// on whether the socket is the system one, and on who owns it. For example, a rejection of bob
// while alice is at the screen names both uids, while a rejection of alice herself blames the
// program.
TEST(DoctorTest, SocketFailuresSayWhatToDo) {
  using Doctor::User;
  struct Case {
    std::string name;
    AgentClient::Result answer;
    User me;
    std::optional<User> console;
    std::filesystem::path socket;
    std::string says;
    std::string fix;
    bool systemd = true;
    // By default the socket belongs to root, as the service's socket does. Cases for simulate mode
    // set another owner, and nullopt stands for an owner that cannot be looked up.
    std::optional<User> owner = User{0, "root"};
  };
  const User alice{1000, "alice"};
  const User bob{1001, "bob"};
  const User root{0, "root"};
  const std::filesystem::path system = "/var/run/Torvo/agent.sock";
  const std::filesystem::path scratch = "/tmp/home/agent.sock";
  // A peerRejected frame error: the agent accepted the connection and then refused this peer.
  const auto rejected = frameError(FrameError(FrameError::Kind::peerRejected));
  const Case cases[] = {
      {"service socket missing", frameError(FrameError::connect(ENOENT)), alice, alice, system,
       "no socket at " + system.string(), "sudo systemctl start torvo-agent.service"},
      {"service socket missing without systemd", frameError(FrameError::connect(ENOENT)), alice,
       alice, system, "no socket at " + system.string(), "sudo torvo-agent --allowed-client",
       false},
      {"another socket missing", frameError(FrameError::connect(ENOENT)), alice, alice, scratch,
       "no socket at " + scratch.string(), "TORVO_AGENT_SOCKET"},
      {"stale socket", frameError(FrameError::connect(ECONNREFUSED)), alice, alice, system,
       "nothing listens on", "sudo systemctl start"},
      {"no permission", frameError(FrameError::connect(EACCES)), bob, alice, system,
       "refuses this user (no permission to connect)", "run torvo-ctl as alice"},
      {"another user at the screen", rejected, bob, alice, system,
       "bob (uid 1001) is not the console user alice (uid 1000)", "run torvo-ctl as alice"},
      {"nobody at the screen, not root", rejected, bob, std::nullopt, system,
       "with no one at the screen the agent accepts only root", "sudo torvo-ctl doctor"},
      {"a user without a name", rejected, User{1002, ""}, alice, system,
       "uid 1002 is not the console user alice", "run torvo-ctl as alice"},
      {"the console user, but not the installed program", rejected, alice, alice, system,
       "refuses this program", "the torvo-ctl installed with the agent"},
      {"root with nobody at the screen, but not the installed program", rejected, root,
       std::nullopt, system, "refuses this program", "the torvo-ctl installed with the agent"},
      {"a simulate-mode agent of another user", rejected, root, std::nullopt, scratch,
       "belongs to an agent in simulate mode run by nobody (uid 65534)",
       "run torvo-ctl as nobody", true, User{65534, "nobody"}},
      {"a simulate-mode agent of this user, another program", rejected, bob, alice, scratch,
       "refuses this program", "the torvo-ctl installed with the agent", true, bob},
      {"a socket that cannot be looked at", rejected, bob, alice, system,
       "bob (uid 1001) is not the console user alice", "run torvo-ctl as alice", true,
       std::nullopt},
      {"no answer in time", frameError(FrameError(FrameError::Kind::timeout)), alice, alice,
       system, "did not answer in time", "journalctl -u torvo-agent.service"},
      {"an answer that does not decode",
       std::unexpected(AgentClient::Error(JSONDecodingError{.key = "", .reason = "bad"})), alice,
       alice, system, "could not be read", "the torvo-ctl that came with the agent"},
      {"a refusal instead of a status", AppResponse{AppResponses::Refused{"no"}}, alice, alice,
       system, "answered the status request with \"refused\"",
       "the torvo-ctl that came with the agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoctorMachine machine;
    machine.status = c.answer;
    machine.me = c.me;
    machine.console = c.console;
    machine.socket = c.socket;
    machine.serviceState.systemdRunning = c.systemd;
    machine.owner = c.owner;
    const Report report = doctor(machine);
    const Reported line = report.line("app socket");
    EXPECT_EQ(line.mark, "FAIL") << report.out;
    const auto fix = line.text.find(" -- fix: ");
    ASSERT_NE(fix, std::string::npos) << report.out;
    EXPECT_TRUE(contains(line.text.substr(0, fix), c.says)) << report.out;
    EXPECT_TRUE(contains(line.text.substr(fix), c.fix)) << report.out;
    EXPECT_EQ(report.line("relay").mark, "SKIP");
    EXPECT_TRUE(machine.relaysAsked.empty());
  }
}

// The relay's own health answer decides most of the mark, and the agent's last attempt adjusts it.
// If the relay answers, the mark is ok even when the agent failed, and the text says so. If the
// relay does not answer but the agent reached it, the mark is WARN. If neither worked, or the
// agent never tried, the mark is FAIL. The relay's error text is quoted only when it did not
// answer.
TEST(DoctorTest, RelayVerdictWeighsTheAgentsLastAttempt) {
  struct Case {
    bool answers;
    std::optional<bool> agentReached;
    std::string mark;
    std::string says;
  };
  const Case cases[] = {
      {true, true, "ok", "https://relay.example answers its health check"},
      {true, std::nullopt, "ok", "https://relay.example answers its health check"},
      {true, false, "ok", "the agent's last attempt failed"},
      {false, true, "WARN", "the agent reached its relay at its last check-in"},
      {false, false, "FAIL", "and the agent's last attempt failed too"},
      {false, std::nullopt, "FAIL", "and the agent has not reached it yet"},
  };
  for (const auto& c : cases) {
    FakeDoctorMachine machine;
    AgentStatus status = statusOf(machine);
    status.relayReachable = c.agentReached;
    machine.status = AppResponse{AppResponses::Status{status}};
    if (!c.answers) machine.relayAnswer = std::unexpected("HTTP status 502");
    const Reported line = doctor(machine).line("relay");
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.mark, c.mark);
    EXPECT_TRUE(contains(line.text, c.says));
    EXPECT_EQ(contains(line.text, "HTTP status 502"), !c.answers);
  }
}

TEST(DoctorTest, RelayAddressIsTheAgentsWholeAddressWhereKnown) {
  struct Case {
    std::string relayHost;
    std::optional<std::string> devicesRelay;
    std::string asked;
  };
  const Case cases[] = {
      // Only the host known (the devices file is root's): a guess.
      {"ntfy.sh", std::nullopt, "https://ntfy.sh"},
      {"[::1]", std::nullopt, "https://[::1]"},
      {"http://relay.lan:8080", std::nullopt, "http://relay.lan:8080"},
      // The whole address from the devices file: scheme, port and path as the agent uses them.
      {"127.0.0.1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"relay.lan", "https://relay.lan:8443/ntfy", "https://relay.lan:8443/ntfy"},
      // A devices file naming another host is not the agent's relay: the guess stays.
      {"relay.lan", "http://other.lan:8080", "https://relay.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayHost);
    EXPECT_EQ(Doctor::relayURL(c.relayHost, c.devicesRelay), c.asked);
  }

  // A working http relay with a port is found working, and its line does not call it a guess.
  FakeDoctorMachine plain;
  AgentStatus status = statusOf(plain);
  status.relayHost = "127.0.0.1";
  status.relayReachable = std::nullopt;
  plain.status = AppResponse{AppResponses::Status{status}};
  plain.relayOfDevices = "http://127.0.0.1:8080";
  EXPECT_EQ(doctor(plain).line("relay").mark, "ok");
  EXPECT_EQ(plain.relaysAsked, std::vector<std::string>{"http://127.0.0.1:8080"});
  plain.relayAnswer = std::unexpected("HTTP status 502");
  status.relayReachable = true;
  plain.status = AppResponse{AppResponses::Status{status}};
  EXPECT_FALSE(contains(doctor(plain).line("relay").text, "names only the host"));
  plain.relayOfDevices = std::nullopt;
  EXPECT_TRUE(contains(doctor(plain).line("relay").text, "names only the host 127.0.0.1"));
}

// An empty relayHost in the status means the agent names no relay. The check fails without sending
// any health request.
TEST(DoctorTest, RelayNamedByNobodyFails) {
  FakeDoctorMachine machine;
  AgentStatus status = statusOf(machine);
  status.relayHost = "";
  machine.status = AppResponse{AppResponses::Status{status}};
  const Report report = doctor(machine);
  EXPECT_EQ(report.line("relay").mark, "FAIL");
  EXPECT_TRUE(contains(report.line("relay").text, "names no relay"));
  EXPECT_TRUE(machine.relaysAsked.empty());
}

// The status of an agent whose devices file names `relay` whole (as root reads it), with
// `phones` confirmed phones, `pending` unused pairing codes and the check-in interval.
void relayOfAgent(FakeDoctorMachine& machine, const std::string& relay, int phones = 0,
                  int pending = 0, std::int64_t minutes = 15, bool simulate = false) {
  AgentStatus status = statusOf(machine);
  status.relayHost = *Url::parse(relay)->host;
  status.simulate = simulate;
  status.config.setCheckInMinutes(minutes);
  for (int i = 0; i < phones + pending; ++i) {
    DeviceInfo device{"kid" + std::to_string(i), "phone", 1000, std::nullopt};
    if (i < phones) device.lastSeen = 2000;
    status.devices.push_back(device);
  }
  machine.status = AppResponse{AppResponses::Status{status}};
  machine.relayOfDevices = relay;
}

// Unlike Report::line, a missing check is not a failure here. This suits lines the doctor prints
// only under some conditions.
std::optional<Reported> findLine(const Report& report, const std::string& check) {
  for (const auto& line : report.lines) {
    if (line.check == check) return line;
  }
  return std::nullopt;
}

// The "relay place" line appears only when the relay's host is this machine: a loopback address,
// localhost, or the fake's own name in any letter case. It appears only when the agent is not
// simulated. It is always WARN with the same fix, and it never makes the run blocked.
TEST(DoctorTest, RelayOnTheMachineThatSleepsIsWarnedOf) {
  struct Case {
    std::string relay;
    bool simulate;
    bool warned;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", false, true},
      {"http://localhost:8080", false, true},
      {"http://[::1]:8080", false, true},
      {"http://DEN:8080/relay", false, true},  // the machine's own name, in any case
      {"http://relay.lan:8080", false, false},
      {"https://ntfy.sh", false, false},
      // A simulated agent is a trial on this machine, not the service that must stay reachable.
      {"http://127.0.0.1:8080", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    FakeDoctorMachine machine;
    relayOfAgent(machine, c.relay, 1, 0, 15, c.simulate);
    const Report report = doctor(machine);
    const auto line = findLine(report, "relay place");
    ASSERT_EQ(line.has_value(), c.warned) << report.out;
    if (!line) continue;
    EXPECT_EQ(line->mark, "WARN");
    EXPECT_TRUE(line->text.starts_with(c.relay + " runs on this machine: while it sleeps no phone "
                                       "can reach the relay"))
        << line->text;
    EXPECT_TRUE(contains(line->text, "-- fix: run the relay where it is always on")) << line->text;
    EXPECT_EQ(report.status, Doctor::usable);
  }
}

// The budget line appears only for the public relay, whose host is matched regardless of case and
// trailing slash. Messages a day are confirmed phones times 1440 divided by the interval. Two
// phones at 15 minutes give 2 × 96 = 192, within 250. Three give 288, so the fix suggests 30
// minutes, for 3 × 48 = 144. Eleven phones at 60 minutes give 264, and the fix suggests an own
// relay instead. Pending codes add nothing.
TEST(DoctorTest, PublicRelayBudget) {
  struct Case {
    std::string relay;
    int phones;
    int pending;  // pairing codes not used yet send nothing
    std::int64_t minutes;
    std::string mark;  // empty: no line
    std::string says;
    std::string fix;
  };
  const Case cases[] = {
      {"https://ntfy.sh", 2, 3, 15, "ok",
       "about 192 messages a day to the public relay (2 phones, a report to each every 15 min), "
       "within its 250 a day per address", ""},
      {"https://ntfy.sh", 3, 0, 15, "WARN",
       "about 288 messages a day to the public relay (3 phones, a report to each every 15 min): "
       "more than the 250 a day", "check in less often: torvo-ctl interval 30 (about 144 a day)"},
      {"https://NTFY.sh/", 6, 0, 30, "WARN", "about 288 messages a day",
       "check in less often: torvo-ctl interval 60 (about 144 a day)"},
      {"https://ntfy.sh", 11, 0, 60, "WARN", "(11 phones, a report to each every 60 min)",
       "a relay of your own (torvo-relay on an always-on machine)"},
      {"https://ntfy.sh", 10, 0, 60, "ok", "about 240 messages a day", ""},
      {"https://ntfy.sh", 1, 0, 15, "ok", "(1 phone, a report to each every 15 min)", ""},
      {"https://ntfy.sh", 0, 1, 15, "ok", "about 0 messages a day", ""},
      {"http://relay.lan:8080", 20, 0, 15, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay + " " + std::to_string(c.phones));
    FakeDoctorMachine machine;
    relayOfAgent(machine, c.relay, c.phones, c.pending, c.minutes);
    const Report report = doctor(machine);
    const auto line = findLine(report, "relay budget");
    ASSERT_EQ(line.has_value(), !c.mark.empty()) << report.out;
    if (!line) continue;
    EXPECT_EQ(line->mark, c.mark);
    EXPECT_TRUE(contains(line->text, c.says)) << line->text;
    if (c.fix.empty()) {
      EXPECT_FALSE(contains(line->text, "-- fix:")) << line->text;
    } else {
      EXPECT_TRUE(contains(line->text, "-- fix: " + c.fix)) << line->text;
    }
    EXPECT_EQ(report.status, Doctor::usable);
  }
}

TEST(DoctorTest, LocalRelayServiceShowsItsCertificate) {
  struct Case {
    std::string name;
    std::optional<Doctor::RelayService> unit;
    std::expected<std::string, std::string> fingerprint;
    std::string line;  // mark and text; empty: no line
    std::vector<std::string> asked;
  };
  // Any fingerprint-shaped text will do here. The expectation only checks that it is printed
  // unchanged inside the line.
  const std::string fp = "3F:0A:" + std::string("00:") + "C1";
  const Case cases[] = {
      {"no unit", std::nullopt, fp, "", {}},
      {"not running", Doctor::RelayService{"inactive", "0.0.0.0:8443"}, fp, "", {}},
      {"https on every address",
       Doctor::RelayService{"active", "0.0.0.0:8443"}, fp,
       "ok torvo-relay.service serves the web phone at https://<this machine>:8443/phone/ with "
       "the certificate SHA-256 " + fp + "; a phone's browser shows this fingerprint before it "
       "accepts the certificate",
       {"127.0.0.1:8443"}},
      {"https on IPv6", Doctor::RelayService{"active", "[::]:9443"}, fp, "ok", {"[::1]:9443"}},
      {"https on one address", Doctor::RelayService{"active", "192.168.1.5:8443"}, fp, "ok",
       {"192.168.1.5:8443"}},
      {"https not answering", Doctor::RelayService{"active", "0.0.0.0:8443"},
       std::unexpected("Couldn't connect to server"),
       "WARN torvo-relay.service should serve https on port 8443, but it did not answer here "
       "(Couldn't connect to server) -- fix: see journalctl -u torvo-relay.service",
       {"127.0.0.1:8443"}},
      {"http only", Doctor::RelayService{"active", std::nullopt}, fp,
       "WARN torvo-relay.service serves http only: phones' browsers run the web phone only over "
       "https -- fix: give it --listen-tls with a certificate (man torvo-relay)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDoctorMachine machine;
    machine.relayUnit = c.unit;
    machine.fingerprint = c.fingerprint;
    const Report report = doctor(machine);
    const auto line = findLine(report, "web phone relay");
    ASSERT_EQ(line.has_value(), !c.line.empty()) << report.out;
    EXPECT_EQ(machine.certificatesAsked, c.asked);
    EXPECT_EQ(report.status, Doctor::usable);
    if (line) {
      // The expected text is compared as a prefix, so cases that give only "ok" check just the
      // mark.
      EXPECT_TRUE((line->mark + " " + line->text).starts_with(c.line)) << line->text;
    }
  }
}

// One "wake-on-lan" line per interface, in the order the machine listed them. Only "on" is ok;
// every other state warns, but the run stays usable. An interface that is off gets a fix, and so
// does one that needs root; notSupported and unreadable get none. The unreadable detail text is
// printed. With no interfaces at all, a single warning says that none is wired.
TEST(DoctorTest, WakeOnLanLinePerWiredInterface) {
  FakeDoctorMachine machine;
  machine.interfaces = {{"eno1", WakeOnLan::on, ""},
                        {"enp2s0", WakeOnLan::off, ""},
                        {"enp3s0", WakeOnLan::notSupported, ""},
                        {"enp4s0", WakeOnLan::needsRoot, ""},
                        {"enp5s0", WakeOnLan::unreadable, "No such device"}};
  const Report report = doctor(machine);
  EXPECT_EQ(report.status, Doctor::usable);
  struct Expected {
    std::string mark;
    std::string text;
  };
  const std::vector<Expected> expected = {
      {"ok", "eno1: supported, on"},
      {"WARN", "enp2s0: supported, off -- fix: the setup's wake for network access turns it on"},
      {"WARN", "enp3s0: not supported"},
      {"WARN", "enp4s0: unknown: only root may read the setting -- fix: run sudo torvo-ctl doctor"},
      {"WARN", "enp5s0: unknown: No such device"},
  };
  std::vector<Reported> lines;
  for (const auto& line : report.lines) {
    if (line.check == "wake-on-lan") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), expected.size()) << report.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].mark, expected[i].mark) << lines[i].text;
    EXPECT_TRUE(lines[i].text.starts_with(expected[i].text)) << lines[i].text;
  }

  machine.interfaces = {};
  const Report none = doctor(machine);
  EXPECT_EQ(none.status, Doctor::usable);
  EXPECT_EQ(none.line("wake-on-lan").mark, "WARN");
  EXPECT_TRUE(contains(none.line("wake-on-lan").text, "no wired network interface"));
}

TEST(DoctorTest, CtlParsesTheCommand) {
  // The second argument is the default socket path. It is used unless --socket comes before the
  // command.
  const auto plain = Ctl::parse({"doctor"}, "/default.sock");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->doctor);
  EXPECT_EQ(plain->socket, "/default.sock");
  const auto elsewhere = Ctl::parse({"--socket", "/x.sock", "doctor"}, "/default.sock");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_TRUE(elsewhere->doctor);
  EXPECT_EQ(elsewhere->socket, "/x.sock");
  // A word after "doctor" makes the whole command line fail to parse. Another command parses but
  // leaves the doctor flag false.
  EXPECT_FALSE(Ctl::parse({"doctor", "now"}, "/default.sock"));
  EXPECT_FALSE(Ctl::parse({"status"}, "/default.sock")->doctor);
}

}  // namespace
}  // namespace torvo
