// The probes of the real Doctor::Machine, as far as this machine lets them run: interface
// filtering over a sysfs-like folder, the Wake-on-LAN ioctl on the kernel's own interfaces,
// systemctl stand-ins, a private bus with and without a mock logind, and a scripted relay.
#include "tools/doctor_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "model/model.h"
#include "tests/relay_test_responder.h"
#include "platform/linux/wired_interfaces.h"
#include "tests/test_support.h"

// posix_spawn is handed this process's environment. That way the openssl server and the dbusmock
// process inherit whatever DBUS_SYSTEM_BUS_ADDRESS the test has set.
extern char** environ;

namespace torvo {
namespace {

namespace fs = std::filesystem;
using Doctor::LocalMachine;
using Doctor::WakeOnLan;

// Creates any missing parent folders first, so a test can drop a file into a fresh subfolder of a
// TempDir in one call. An existing file is overwritten.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// readWakeOnLan reports a name it cannot use as unreadable, with the name kept, rather than
// failing. A nonexistent interface also carries a non-empty detail text. A 40-character name and
// an empty name are rejected as well.
TEST(DoctorMachineTest, WakeOnLanOfInterfacesThatCannotBeRead) {
  const auto missing = LocalMachine::readWakeOnLan("torvo-none0");
  EXPECT_EQ(missing.wakeOnLan, WakeOnLan::unreadable);
  EXPECT_FALSE(missing.detail.empty());
  // A name that does not fit the request's 16-byte field is refused before the ioctl.
  const auto tooLong = LocalMachine::readWakeOnLan(std::string(40, 'e'));
  EXPECT_EQ(tooLong.wakeOnLan, WakeOnLan::unreadable);
  EXPECT_EQ(tooLong.name, std::string(40, 'e'));
  EXPECT_EQ(LocalMachine::readWakeOnLan("").wakeOnLan, WakeOnLan::unreadable);
}

// Root only. Any interface reported unreadable or needsRoot here would mean the kernel rejected
// the request itself, rather than the driver lacking support.
TEST(DoctorMachineTest, WakeOnLanOfTheKernelsInterfaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "the kernel reads Wake-on-LAN only for root";
  // The loopback interface has no Wake-on-LAN at all.
  const auto loopback = LocalMachine::readWakeOnLan("lo");
  EXPECT_EQ(loopback.wakeOnLan, WakeOnLan::notSupported) << loopback.detail;
  // Every wired interface of this machine gives an answer, whatever its driver supports: a
  // malformed request would come back as an error instead.
  for (const auto& name : WiredInterfaces::names()) {
    const auto wired = LocalMachine::readWakeOnLan(name);
    EXPECT_NE(wired.wakeOnLan, WakeOnLan::unreadable) << name << ": " << wired.detail;
    EXPECT_NE(wired.wakeOnLan, WakeOnLan::needsRoot) << name;
  }
}

// Runs readWakeOnLan in a forked child so that dropping to nobody's ids never touches the test
// process. The child reports the enum value through its exit status, which holds only values 0 to
// 255. Exit code 100 marks a failed drop, and the parent sees it as a mismatch.
TEST(DoctorMachineTest, WakeOnLanAsAnUnprivilegedUserNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because once the uid is nobody's the process may no longer
    // change its group id.
    if (::setgid(test::nobodyGID) != 0 || ::setuid(test::nobodyUID) != 0) ::_exit(100);
    ::_exit(static_cast<int>(LocalMachine::readWakeOnLan("lo").wakeOnLan));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED rules out a crash or signal, so WEXITSTATUS really is the value the child passed to
  // _exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(WakeOnLan::needsRoot));
}

class DoctorServiceTest : public ::testing::Test {
 protected:
  LocalMachine::Places places() const {
    return {.socket = dir_ / "agent.sock",
            .unitFolders = {dir_ / "lib", dir_ / "usr-lib", dir_ / "etc"},
            .systemdRuntime = dir_ / "run-systemd",
            .systemctl = dir_ / "systemctl"};
  }
  // A systemctl stand-in that answers each verb as the real one does, exit status included,
  // and keeps its arguments.
  void systemctl(const std::string& body) {
    // The script first appends its full argument list, one line per call, to "asked", and then
    // runs body. The file therefore lists every systemctl call in order, and its absence proves
    // systemctl was never run.
    write(dir_ / "systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir_ / "asked").string() + "\n" +
                                  body);
    // Gives the script execute permission; without it the probe could not run it.
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
  }

  test::TempDir dir_;
};

TEST_F(DoctorServiceTest, WithoutSystemdOnlyTheUnitFileIsLookedFor) {
  write(dir_ / "usr-lib" / "torvo-agent.service", "[Unit]\n");
  write(dir_ / "etc" / "torvo-agent.service", "[Unit]\n");
  systemctl("echo enabled\n");
  LocalMachine machine(places());
  const Doctor::ServiceState state = machine.service();
  EXPECT_EQ(state, (Doctor::ServiceState{.systemdRunning = false,
                                         .unitFile = dir_ / "usr-lib" / "torvo-agent.service"}));
  EXPECT_FALSE(fs::exists(dir_ / "asked"));
}

// With run-systemd present, an answer counts whatever the exit status: "disabled" with exit 1, and
// "  inactive " with exit 3, which is trimmed to "inactive". A script that prints nothing and
// exits 4 leaves all three fields empty. returnsToSleep is true without --no-return-to-sleep,
// false with it, and unknown when ExecStart is empty. unitFile stays empty because no unit file
// was written.
TEST_F(DoctorServiceTest, SystemctlAnswersAreTakenWhateverTheirExitStatus) {
  fs::create_directories(dir_ / "run-systemd");
  const std::string packaged =
      "show) echo '{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent --allowed-client "
      "/usr/lib/torvo/Torvo.app ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 "
      "; code=(null) ; status=0/0 }';;";
  const std::string keptAwake =
      "show) echo '{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent --allowed-client "
      "/usr/lib/torvo/Torvo.app --no-return-to-sleep ; ignore_errors=no ; start_time=[n/a] ; "
      "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }';;";
  struct Case {
    std::string script;
    std::optional<std::string> enabled;
    std::optional<std::string> active;
    std::optional<bool> returnsToSleep;
  };
  const Case cases[] = {
      {"case $1 in is-enabled) echo enabled;; is-active) echo active;; " + packaged + " esac\n",
       "enabled", "active", true},
      {"case $1 in is-enabled) echo disabled; exit 1;; is-active) echo '  inactive '; exit 3;; " +
           keptAwake + " esac\n",
       "disabled", "inactive", false},
      // A unit systemd has not loaded shows an empty ExecStart.
      {"case $1 in is-enabled) echo not-found; exit 4;; is-active) echo inactive; exit 3;; "
       "show) echo;; esac\n",
       "not-found", "inactive", std::nullopt},
      {"exit 4\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Clears the record so each case's three expected calls are compared exactly.
    fs::remove(dir_ / "asked");
    systemctl(c.script);
    LocalMachine machine(places());
    const Doctor::ServiceState state = machine.service();
    EXPECT_TRUE(state.systemdRunning);
    EXPECT_EQ(state.unitFile, std::nullopt);
    EXPECT_EQ(state.enabled, c.enabled);
    EXPECT_EQ(state.active, c.active);
    EXPECT_EQ(state.returnsToSleep, c.returnsToSleep);
    // All three verbs are asked in this order for torvo-agent.service, even when the earlier calls
    // fail, as in the "exit 4" case.
    EXPECT_EQ(test::readFile(dir_ / "asked"),
              "is-enabled torvo-agent.service\nis-active torvo-agent.service\n"
              "show --property=ExecStart --value torvo-agent.service\n");
  }
}

// relayService asks systemctl only once a torvo-relay.service unit file exists. It then runs
// is-active and show, and takes the https listener from the ExecStart arguments.
TEST_F(DoctorServiceTest, RelayServiceAndItsHttpsListener) {
  const std::string relayShown =
      "show) echo '{ path=/usr/bin/torvo-relay ; argv[]=/usr/bin/torvo-relay --listen "
      "0.0.0.0:8080 --listen-tls 0.0.0.0:8443 --tls-cert /var/lib/torvo-relay/cert.pem ; "
      "ignore_errors=no ; start_time=[n/a] }';;";
  // The same machine serves all three calls. The test relies on each call checking the folders and
  // running systemctl afresh.
  LocalMachine machine(places());
  // Not installed: systemctl is not asked.
  fs::create_directories(dir_ / "run-systemd");
  systemctl("exit 4\n");
  EXPECT_EQ(machine.relayService(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "asked"));

  write(dir_ / "lib" / "torvo-relay.service", "[Unit]\n");
  systemctl("case $1 in is-active) echo active;; " + relayShown + " esac\n");
  // The value is the word after "--listen-tls", not after "--listen": optionValue compares whole
  // words.
  EXPECT_EQ(machine.relayService(), (Doctor::RelayService{"active", "0.0.0.0:8443"}));
  EXPECT_EQ(test::readFile(dir_ / "asked"),
            "is-active torvo-relay.service\n"
            "show --property=ExecStart --value torvo-relay.service\n");

  systemctl("case $1 in is-active) echo inactive; exit 3;; show) echo "
            "'{ path=/usr/bin/torvo-relay ; argv[]=/usr/bin/torvo-relay --listen 0.0.0.0:8080 ; "
            "ignore_errors=no }';; esac\n");
  // "inactive" is taken despite exit 3. Without --listen-tls the https listener is none.
  EXPECT_EQ(machine.relayService(), (Doctor::RelayService{"inactive", std::nullopt}));
  // "--listen-tls" as the last word has no value.
  EXPECT_EQ(LocalMachine::optionValue({"--listen", "a:1", "--listen-tls"}, "--listen-tls"), std::nullopt);
}

// Loopback addresses anywhere in 127/8, ::1, localhost in any letter case, the host name, and the
// host name with ".local" all count as this machine. Documentation addresses, an empty host and a
// ".invalid" name do not.
TEST(DoctorMachineTest, ThisMachineByNameAndAddress) {
  std::array<char, 256> own{};
  // Passing size() - 1 keeps the zero-initialized last byte, so the name stays terminated even if
  // gethostname truncates it.
  ASSERT_EQ(::gethostname(own.data(), own.size() - 1), 0);
  const std::string name = own.data();
  struct Case {
    std::string host;
    bool mine;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true}, {"::1", true},       {"localhost", true},
      {"LocalHost", true},  {name, true},        {name + ".local", true},
      {"192.0.2.1", false},  // reserved for documentation: nobody's address
      {"2001:db8::1", false}, {"", false},       {"relay.invalid", false},
  };
  // Empty Places: this probe reads none of the configured folders.
  LocalMachine machine({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(machine.onThisMachine(c.host), c.mine);
  }
}

// Makes a throwaway self-signed P-256 certificate and serves it with openssl s_server on loopback.
// It expects certificateFingerprint to match the SHA-256 fingerprint that openssl prints, and then
// expects an error once the server is gone.
TEST(DoctorMachineTest, CertificateFingerprintOfALocalHttpsServer) {
  const fs::path openssl = "/usr/bin/openssl";
  if (!fs::exists(openssl)) GTEST_SKIP() << "the openssl program is not installed";
  test::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const test::ProcessResult made =
      test::run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=doctor"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The fingerprint as the openssl program computes it, "sha256 Fingerprint=AB:…".
  const test::ProcessResult shown = test::run({openssl, "x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // A SHA-256 digest is 32 bytes, printed as 32 hex pairs joined by 31 colons, so 64 + 31 = 95
  // characters. The substring therefore stops before the trailing newline.
  const std::string expected = shown.out.substr(shown.out.find('=') + 1, 95);

  // openssl's own test server, on a free loopback port it prints as "ACCEPT 127.0.0.1:PORT".
  const std::string out = (dir / "server.out").string();
  // Standard output goes to a file so the test can read the port the server chose. Standard input
  // comes from /dev/null so the server never reads the test's input. Port 0 in the address lets
  // the kernel pick a free port.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  const char* argv[] = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
                        "-key", key.c_str(), "-www", nullptr};
  pid_t server = 0;
  ASSERT_EQ(::posix_spawn(&server, openssl.c_str(), &files, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&files);
  std::string address;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls the output every 50 ms for up to 20 seconds. The address is taken only once the line
  // after "ACCEPT " has ended, so a half-written port is never parsed. The 7 skips the length of
  // "ACCEPT ".
  while (address.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string printed = test::readFile(out);
    if (const auto at = printed.find("ACCEPT "); at != std::string::npos && printed.find('\n', at) != std::string::npos) {
      address = printed.substr(at + 7, printed.find('\n', at) - at - 7);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  LocalMachine machine({});
  // The fingerprint is fetched while the server still runs. The assertions wait until after the
  // kill, so a failing assertion cannot leave the server running.
  const auto fingerprint = address.empty() ? std::unexpected(std::string("no server"))
                                           : machine.certificateFingerprint(address);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_FALSE(address.empty()) << test::readFile(out);
  ASSERT_TRUE(fingerprint) << fingerprint.error();
  EXPECT_EQ(*fingerprint, expected);

  // Nothing listens there any more.
  const auto gone = machine.certificateFingerprint(address);
  EXPECT_FALSE(gone);
}

// execStartArguments keeps only the last "{ … }" entry and splits its argv[] words on spaces,
// collapsing the double space in "agent  --relay". It drops the program name. It accepts the
// "ExecStart=" prefix. A program alone gives an empty list, not none. A blank line, empty text or
// an entry cut short give none.
TEST(DoctorMachineTest, ExecStartArgumentsOfTheLastCommand) {
  const std::string tail = " ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
                           "code=(null) ; status=0/0 }\n";
  const std::string packaged =
      "{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent --allowed-client "
      "/usr/lib/torvo/Torvo.app" + tail;
  using Words = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string shown;
    std::optional<Words> arguments;
  };
  const Case cases[] = {
      {"the packaged unit", packaged, Words{"--allowed-client", "/usr/lib/torvo/Torvo.app"}},
      {"with the flag",
       "{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent --no-return-to-sleep "
       "--allowed-client /usr/lib/torvo/Torvo.app" + tail,
       Words{"--no-return-to-sleep", "--allowed-client", "/usr/lib/torvo/Torvo.app"}},
      {"two commands: the later one counts",
       "{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent --no-return-to-sleep" +
           tail + "{ path=/opt/agent ; argv[]=agent  --relay http://relay.lan:8080" + tail,
       Words{"--relay", "http://relay.lan:8080"}},
      {"two commands, the flag in the later one",
       packaged + "{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent "
                  "--no-return-to-sleep" + tail,
       Words{"--no-return-to-sleep"}},
      {"the form without --value",
       "ExecStart={ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent -x ; "
       "ignore_errors=no ; start_time=[n/a] }\n",
       Words{"-x"}},
      {"the program alone", "{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent" + tail,
       Words{}},
      {"no command", "\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"a command cut short", "{ path=/usr/sbin/torvo-agent ; argv[]=/usr/sbin/torvo-agent --no",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalMachine::execStartArguments(c.shown), c.arguments);
  }
}

// relayHealth sends one GET to the base URL plus "/v1/health", keeping any base path. Both 200 and
// 204 count as healthy. Any other status becomes "HTTP status N".
TEST(DoctorMachineTest, RelayHealth) {
  using test::ScriptedResponder;
  struct Case {
    std::string answer;
    std::string base;
    bool healthy;
    std::string reason;
  };
  const Case cases[] = {
      {ScriptedResponder::http(200, {}, "{\"healthy\":true}"), "", true, ""},
      {ScriptedResponder::http(204), "/base", true, ""},
      {ScriptedResponder::http(503), "", false, "HTTP status 503"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh responder and machine, so requestLines holds only this case's single
    // request.
    ScriptedResponder relay({{c.answer}});
    LocalMachine machine({});
    const Doctor::Outcome health = machine.relayHealth(relay.url() + c.base);
    EXPECT_EQ(health.has_value(), c.healthy) << c.answer;
    if (!c.healthy) {
      EXPECT_EQ(health.error(), c.reason);
    }
    EXPECT_EQ(relay.requestLines(), std::vector<std::string>{"GET " + c.base + "/v1/health HTTP/1.1"});
  }

  // A port nothing listens on: the port of a responder that is gone.
  std::string closed;
  {
    // The responder goes away at the closing brace, and with it its listener. The saved URL then
    // names a loopback port where, per the expectation, the connection is refused.
    ScriptedResponder gone({{ScriptedResponder::http(200)}});
    closed = gone.url();
  }
  LocalMachine machine({});
  const Doctor::Outcome refused = machine.relayHealth(closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot connect")) << refused.error();
}

// agentRelay returns the relay URL from the devices file, and the trailing slash given to
// DevicesFile does not come back. A missing file, truncated JSON or a file without a relay gives
// none.
TEST(DoctorMachineTest, AgentRelayFromTheDevicesFile) {
  test::TempDir dir;
  const fs::path devices = dir / "devices.json";
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> relay;
  };
  const Case cases[] = {
      {DevicesFile("http://127.0.0.1:8080/", "topic").toJSON().dump(), "http://127.0.0.1:8080"},
      {std::nullopt, std::nullopt},
      {"{\"relay\": ", std::nullopt},
      {"{\"topic\": \"t\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    // Removed first so the "(no file)" case really finds no file.
    fs::remove(devices);
    if (c.text) write(devices, *c.text);
    LocalMachine machine({.devices = devices});
    EXPECT_EQ(machine.agentRelay(), c.relay);
  }
  // Not the root service: its devices file is not looked for.
  write(devices, DevicesFile("http://127.0.0.1:8080", "topic").toJSON().dump());
  // With the devices path left empty, the probe gives none even though a valid file exists.
  EXPECT_EQ(LocalMachine({}).agentRelay(), std::nullopt);
}

// The logind probe against a private bus standing in for the system bus: first with nothing
// on it, then with python-dbusmock's logind. Everything started is stopped in TearDown.
class DoctorLogindTest : public ::testing::Test {
 protected:
  // The tests change DBUS_SYSTEM_BUS_ADDRESS for the whole process. SetUp saves the value so that
  // TearDown can restore it or unset it.
  void SetUp() override {
    if (const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = saved;
  }

  // The mock is this process's child, so it is stopped and reaped. The daemon was started with
  // --fork and is not a child, so it is only signalled.
  void TearDown() override {
    if (mockPID_ > 0) {
      ::kill(mockPID_, SIGTERM);
      ::waitpid(mockPID_, nullptr, 0);
    }
    if (daemonPID_ > 0) ::kill(daemonPID_, SIGTERM);
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // Starts a bus and makes it this process's system bus; false when dbus-daemon is missing.
  bool startBus() {
    // Starts a bus on a unix socket inside the temporary folder. Both options print to standard
    // output: the address on the first line and the daemon's pid after it.
    if (!fs::exists(dbusDaemon)) return false;
    const test::ProcessResult daemon =
        test::run({dbusDaemon, "--session", "--fork", "--print-address=1", "--print-pid=1",
                   "--address=unix:path=" + (dir_ / "bus").string()});
    EXPECT_EQ(daemon.status, 0) << daemon.err;
    std::istringstream lines(daemon.out);
    std::string address;
    if (!std::getline(lines, address) || !(lines >> daemonPID_)) return false;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    return true;
  }

  // First checks that dbusmock can be imported, then spawns its logind template in the background,
  // logging to mock.log. The spawned process inherits the environment, including the bus address
  // that startBus set.
  bool startMockLogind() {
    if (test::run({python, "-c", "import dbusmock"}).status != 0) return false;
    const std::string log = (dir_ / "mock.log").string();
    const char* argv[] = {python, "-m", "dbusmock", "--template", "logind", "-l", log.c_str(),
                          nullptr};
    return ::posix_spawn(&mockPID_, python, nullptr, nullptr, const_cast<char**>(argv),
                         environ) == 0;
  }

  static constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";
  static constexpr const char* python = "/usr/bin/python3";
  test::TempDir dir_;
  std::optional<std::string> saved_;
  pid_t daemonPID_ = 0;
  pid_t mockPID_ = 0;
};

// Three stages. A bus path with nothing behind it must give "cannot open the system bus". A live
// bus without logind must give an error naming org.freedesktop.login1. With the mock running, the
// probe is retried every 100 ms for up to 20 seconds, because the mock's name appears on the bus
// some time after the spawn.
TEST_F(DoctorLogindTest, AnswersOnlyWhenLogindIsOnTheBus) {
  LocalMachine machine({});
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  const Doctor::Outcome noBus = machine.logind();
  ASSERT_FALSE(noBus);
  EXPECT_TRUE(noBus.error().starts_with("cannot open the system bus")) << noBus.error();

  if (!startBus()) GTEST_SKIP() << "dbus-daemon is not installed";
  const Doctor::Outcome nobodyThere = machine.logind();
  ASSERT_FALSE(nobodyThere);
  EXPECT_NE(nobodyThere.error().find("org.freedesktop.login1"), std::string::npos)
      << nobodyThere.error();

  if (!startMockLogind()) GTEST_SKIP() << "python3-dbusmock is not installed";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Doctor::Outcome answer = machine.logind();
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = machine.logind();
  }
  EXPECT_TRUE(answer) << answer.error();
}

}  // namespace
}  // namespace torvo
