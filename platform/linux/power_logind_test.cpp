// The logind path against python-dbusmock's logind template on a private bus that stands in
// for the system bus.
#include "platform/linux/power_logind.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/logind_sleep_delay.h"
#include "platform/linux/power_linux_platform.h"
#include "platform/linux/wake_notifications.h"
#include "power/power_system.h"
#include "tests/test_support.h"

extern char** environ;

namespace torvo::Logind {

// Readable failure messages for the records logind gives.
void PrintTo(const Session& s, std::ostream* out) {
  *out << "{" << s.id << ", seat \"" << s.seat << "\", class \"" << s.sessionClass << "\", idle "
       << s.idleHint << " since " << s.idleSinceMicros << ", started " << s.startedMicros << "}";
}
void PrintTo(const Inhibitor& i, std::ostream* out) {
  *out << "{" << i.what << "|" << i.who << "|" << i.why << "|" << i.mode << " uid " << i.uid
       << " pid " << i.pid << "}";
}

}  // namespace torvo::Logind

namespace torvo {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const char* const python = "/usr/bin/python3";
const char* const dbusDaemon = "/usr/bin/dbus-daemon";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A dbus-daemon in a scratch folder with dbusmock's logind on it, exported to this process as
// the system bus. Everything started is stopped again in TearDown.
class MockLogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(dbusDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
    if (test::run({python, "-c", "import dbusmock"}).status != 0) {
      GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    if (const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) savedAddress_ = saved;

    const test::ProcessResult daemon =
        test::run({dbusDaemon, "--session", "--fork", "--print-address=1", "--print-pid=1",
                   "--address=unix:path=" + (dir_ / "bus").string()});
    ASSERT_EQ(daemon.status, 0) << daemon.err;
    std::istringstream lines(daemon.out);
    std::string address;
    ASSERT_TRUE(std::getline(lines, address) && lines >> daemonPID_) << daemon.out;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    const std::string logFile = (dir_ / "mock.log").string();
    const char* argv[] = {python, "-m", "dbusmock", "--template", "logind", "-l", logFile.c_str(),
                          nullptr};
    ASSERT_EQ(::posix_spawn(&mockPID_, python, nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    ASSERT_TRUE(waitForLogind()) << "the mock logind did not appear on the bus";
  }

  void TearDown() override {
    if (mockPID_ > 0) {
      ::kill(mockPID_, SIGTERM);
      ::waitpid(mockPID_, nullptr, 0);
    }
    if (daemonPID_ > 0) ::kill(daemonPID_, SIGTERM);
    if (savedAddress_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  static Bus bus() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    return Bus(raw);
  }

  // Calls a method on the mock; null when the call fails.
  static Message call(const char* path, const char* interface, const char* member,
                      const char* signature = nullptr, const char* a = nullptr,
                      const char* b = nullptr, std::uint32_t uid = 0, const char* c = nullptr,
                      int flag = 0) {
    const Bus connection = bus();
    if (!connection) return nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = 0;
    if (signature == nullptr) {
      r = sd_bus_call_method(connection.get(), "org.freedesktop.login1", path, interface, member,
                             &error, &reply, nullptr);
    } else {
      r = sd_bus_call_method(connection.get(), "org.freedesktop.login1", path, interface, member,
                             &error, &reply, signature, a, b, uid, c, flag);
    }
    sd_bus_error_free(&error);
    return r < 0 ? nullptr : Message(reply);
  }

  bool waitForLogind() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const Bus connection = bus();
      if (connection) {
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(connection.get(), "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", nullptr, &reply, "s",
                                         "org.freedesktop.login1");
        int has = 0;
        if (r >= 0) sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
        if (has) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The mock's inhibitors as "what|who|why|mode".
  static Strings inhibitors() {
    Strings result;
    const Message reply = call("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "ListInhibitors");
    if (!reply) return {"<ListInhibitors failed>"};
    sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    while (sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) >
           0) {
      result.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  // The inhibitors once they have settled on `expected` (the mock drops a released lock when
  // it notices the closed pipe), or what they are after a generous wait.
  static Strings inhibitorsSettlingOn(const Strings& expected) {
    Strings now = inhibitors();
    for (int i = 0; i < 100 && now != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = inhibitors();
    }
    return now;
  }

  // Calls a method of the mock's own interface (AddMethod, UpdateProperties, …) on an object;
  // the D-Bus error as "<name>: <message>", or "" when the call succeeded. The arguments must
  // have the exact types the signature names (std::uint64_t for "t", unsigned for counts).
  template <typename... Args>
  static std::string callMock(const std::string& path, const char* member, const char* signature,
                              Args... args) {
    const Bus connection = bus();
    if (!connection) return "no bus";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(connection.get(), "org.freedesktop.login1", path.c_str(),
                                     "org.freedesktop.DBus.Mock", member, &error, nullptr,
                                     signature, args...);
    std::string text;
    if (r < 0) {
      text = std::string(error.name ? error.name : "?") + ": " +
             (error.message ? error.message : "");
    }
    sd_bus_error_free(&error);
    return text;
  }

  // Replaces (or adds) a method of logind's manager with Python code run by the mock.
  static std::string replaceManagerMethod(const char* name, const char* in, const char* out,
                                          const char* code) {
    return callMock("/org/freedesktop/login1", "AddMethod", "sssss",
                    "org.freedesktop.login1.Manager", name, in, out, code);
  }

  // The recorded calls on a mock object as "<method> <arguments>" (booleans and 64-bit
  // numbers shown, any other argument as "?").
  static Strings callsOn(const char* path) {
    Strings result;
    const Message reply = call(path, "org.freedesktop.DBus.Mock", "GetCalls");
    if (!reply) return {"<GetCalls failed>"};
    sd_bus_message* m = reply.get();
    sd_bus_message_enter_container(m, 'a', "(tsav)");
    while (sd_bus_message_enter_container(m, 'r', "tsav") > 0) {
      std::uint64_t time = 0;
      const char* method = nullptr;
      sd_bus_message_read(m, "ts", &time, &method);
      std::string text = method;
      sd_bus_message_enter_container(m, 'a', "v");
      char type = 0;
      const char* contents = nullptr;
      while (sd_bus_message_peek_type(m, &type, &contents) > 0) {
        sd_bus_message_enter_container(m, 'v', contents);
        int flag = 0;
        std::uint64_t number = 0;
        if (std::string_view(contents) == "b" && sd_bus_message_read(m, "b", &flag) > 0) {
          text += flag ? " true" : " false";
        } else if (std::string_view(contents) == "t" && sd_bus_message_read(m, "t", &number) > 0) {
          text += " " + std::to_string(number);
        } else {
          sd_bus_message_skip(m, contents);
          text += " ?";
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
      result.push_back(text);
    }
    return result;
  }

  test::TempDir dir_;
  pid_t daemonPID_ = 0;
  pid_t mockPID_ = 0;
  std::optional<std::string> savedAddress_;
};

TEST_F(MockLogindTest, InhibitTakesABlockLockThatClosingReleases) {
  const auto fd = Logind::inhibit("sleep", "Torvo", "Torvo: until 18:00", "block");
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_EQ(inhibitors(), Strings{"sleep|Torvo|Torvo: until 18:00|block"});
  ::close(*fd);
  EXPECT_EQ(inhibitorsSettlingOn({}), Strings{});
}

TEST_F(MockLogindTest, SystemPowerHoldsAndReleasesThroughLogind) {
  test::RecordingLog log;
  // No power supplies: a machine on external power, whose Wake also holds the lid.
  const fs::path supplies = dir_ / "power_supply";
  fs::create_directory(supplies);
  SystemPower power(log, std::make_unique<LinuxPowerPlatform>(
                             LinuxPowerPaths{supplies, dir_ / "machine-info"}));

  // The check-in holds off a desktop's idle suspend (a "sleep" request) as well as logind's
  // own idle action, even without a hold beside it.
  power.beginCheckIn();
  EXPECT_EQ(inhibitors(), Strings{"idle:sleep|Torvo|Torvo: checking in|block"});

  power.holdAwake("until 18:00");
  EXPECT_EQ(inhibitors(), (Strings{"handle-lid-switch|Torvo|Torvo: until 18:00|block",
                                   "idle:sleep|Torvo|Torvo: checking in|block",
                                   "idle:sleep|Torvo|Torvo: until 18:00|block",
                                   "sleep|Torvo|Torvo: until 18:00|block"}));

  power.holdAwake("until 20:00");
  power.endCheckIn();
  EXPECT_EQ(inhibitorsSettlingOn({"handle-lid-switch|Torvo|Torvo: until 20:00|block",
                                  "idle:sleep|Torvo|Torvo: until 20:00|block",
                                  "sleep|Torvo|Torvo: until 20:00|block"}),
            (Strings{"handle-lid-switch|Torvo|Torvo: until 20:00|block",
                     "idle:sleep|Torvo|Torvo: until 20:00|block",
                     "sleep|Torvo|Torvo: until 20:00|block"}));

  power.releaseAwake();
  EXPECT_EQ(inhibitorsSettlingOn({}), Strings{});
  EXPECT_TRUE(log.has("info", "released the awake assertions"));
}

TEST_F(MockLogindTest, UserActivityMarksTheConsoleSessionActive) {
  EXPECT_LT(Logind::markConsoleActive(), 0) << "no seat0 yet";
  // A seat without an active session answers the same way.
  ASSERT_TRUE(call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSeat", "s",
                   "seat0"));
  EXPECT_EQ(Logind::markConsoleActive(), -ENOENT);

  ASSERT_TRUE(call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb",
                   "c1", "seat0", 1000, "anna", 1));
  test::RecordingLog log;
  SystemPower power(log, std::make_unique<LinuxPowerPlatform>());
  power.declareUserActivity();
  EXPECT_EQ(callsOn("/org/freedesktop/login1/session/c1"), Strings{"SetIdleHint false"});
  EXPECT_TRUE(log.has("info", "declared user activity (full wake)"));
}

const std::string managerPath = "/org/freedesktop/login1";

std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

TEST_F(MockLogindTest, SessionsCarryTheirSeatClassIdleHintAndTimes) {
  const auto none = Logind::sessions();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::vector<Logind::Session>{});

  // A greeter on the console that has gone idle, and a user session as the template makes it
  // (class "user", not idle, started at 42).
  ASSERT_EQ(callMock(managerPath, "AddSession", "ssusb", "c1", "seat0", std::uint32_t{1000},
                     "anna", 1),
            "");
  ASSERT_EQ(callMock(sessionPath("c1"), "UpdateProperties", "sa{sv}",
                     "org.freedesktop.login1.Session", 4u, "Class", "s", "greeter", "IdleHint", "b",
                     1, "IdleSinceHint", "t", std::uint64_t{1'700'000'100'000'000}, "Timestamp",
                     "t", std::uint64_t{1'700'000'000'123'456}),
            "");
  ASSERT_EQ(callMock(managerPath, "AddSession", "ssusb", "c2", "seat0", std::uint32_t{1001}, "ben",
                     0),
            "");
  // A session on no seat (ssh, cron), made by hand because AddSession always makes a seat. It
  // has no Class and no IdleSinceHint, and an IdleHint of the wrong type.
  ASSERT_EQ(callMock(managerPath, "AddObject", "ssa{sv}a(ssss)", sessionPath("7").c_str(),
                     "org.freedesktop.login1.Session", 5u, "User", "(uo)", std::uint32_t{0},
                     "/org/freedesktop/login1/user/0", "Name", "s", "root", "Seat", "(so)", "",
                     "/", "IdleHint", "s", "yes", "Timestamp", "t", std::uint64_t{77}, 0u),
            "");

  auto listed = Logind::sessions();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::sort(listed->begin(), listed->end(),
            [](const Logind::Session& a, const Logind::Session& b) { return a.id < b.id; });
  EXPECT_EQ(*listed, (std::vector<Logind::Session>{
                         {"7", "", "", false, 0, 77},
                         {"c1", "seat0", "greeter", true, 1'700'000'100'000'000,
                          1'700'000'000'123'456},
                         {"c2", "seat0", "user", false, 0, 42},
                     }));
}

TEST_F(MockLogindTest, ASessionThatEndsBeforeItsPropertiesAreReadIsLeftOut) {
  ASSERT_EQ(callMock(managerPath, "AddSession", "ssusb", "c1", "seat0", std::uint32_t{1000},
                     "anna", 1),
            "");
  // The list names "c9" first, whose object is gone by the time its properties are read.
  ASSERT_EQ(replaceManagerMethod("ListSessions", "", "a(susso)",
                                 "ret = [('c9', 1001, 'ben', 'seat0', "
                                 "'/org/freedesktop/login1/session/c9'), "
                                 "('c1', 1000, 'anna', 'seat0', "
                                 "'/org/freedesktop/login1/session/c1')]"),
            "");
  const auto listed = Logind::sessions();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "c1");

  // A session that is there but whose properties cannot be read is an error, not an idle
  // session: a caller deciding whether to suspend must not overlook it.
  ASSERT_EQ(callMock(managerPath, "AddObject", "ssa{sv}a(ssss)", sessionPath("c5").c_str(),
                     "org.example.NotASession", 0u, 0u),
            "");
  ASSERT_EQ(replaceManagerMethod("ListSessions", "", "a(susso)",
                                 "ret = [('c5', 1001, 'ben', 'seat0', "
                                 "'/org/freedesktop/login1/session/c5')]"),
            "");
  const auto unreadable = Logind::sessions();
  EXPECT_FALSE(unreadable.has_value());
}

TEST_F(MockLogindTest, InhibitorsListsTheHeldLocks) {
  const auto none = Logind::inhibitors();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::vector<Logind::Inhibitor>{});

  const auto sleep = Logind::inhibit("sleep", "Torvo", "Torvo: until 18:00", "block");
  const auto lid = Logind::inhibit("handle-lid-switch", "Player", "playing", "delay");
  ASSERT_TRUE(sleep.has_value() && lid.has_value());
  const auto held = Logind::inhibitors();
  ASSERT_TRUE(held.has_value()) << held.error();
  // The mock gives every lock user 1000 and process 123456.
  EXPECT_EQ(*held, (std::vector<Logind::Inhibitor>{
                       {"sleep", "Torvo", "Torvo: until 18:00", "block", 1000, 123456},
                       {"handle-lid-switch", "Player", "playing", "delay", 1000, 123456},
                   }));
  ::close(*sleep);
  ::close(*lid);
}

// The agent's sleep delay: one "delay" lock on sleep however often it is taken, gone once given
// up; the longest delay is logind's InhibitDelayMaxUSec, or its documented 5 s when unreadable.
TEST_F(MockLogindTest, TheSleepDelayIsOneDelayLockOnSleep) {
  LogindSleepDelay delay;
  EXPECT_DOUBLE_EQ(delay.longestDelay(), LogindSleepDelay::defaultDelay);  // the mock has none

  ASSERT_TRUE(delay.take().has_value());
  ASSERT_TRUE(delay.take().has_value());
  const Strings held{"sleep|Torvo|tells the phones before the machine sleeps|delay"};
  EXPECT_EQ(inhibitorsSettlingOn(held), held);
  delay.release();
  EXPECT_EQ(inhibitorsSettlingOn({}), Strings{});
  ASSERT_TRUE(delay.take().has_value());
  EXPECT_EQ(inhibitorsSettlingOn(held), held);

  ASSERT_EQ(callMock("/org/freedesktop/login1", "AddProperty", "ssv", "org.freedesktop.login1.Manager",
                     "InhibitDelayMaxUSec", "t", std::uint64_t{2'500'000}),
            "");
  EXPECT_DOUBLE_EQ(delay.longestDelay(), 2.5);
  const auto micros = Logind::inhibitDelayMaxMicros();
  ASSERT_TRUE(micros.has_value()) << micros.error();
  EXPECT_EQ(*micros, 2'500'000u);
}

// logind's PrepareForSleep reaches the agent as it is sent: the sleep first, then the resume,
// which is told after the resume's own wake notification.
TEST_F(MockLogindTest, WakeNotificationsPassPrepareForSleepOn) {
  asio::io_context io;
  test::RecordingLog log;
  std::int64_t suspended = 0;
  Strings heard;
  WakeNotifications notifications(io, log, [&](const WakeEvidence&) { heard.push_back("wake"); },
                                  [&] { return suspended; });
  notifications.setOnSleep([&](bool goingToSleep) { heard.push_back(goingToSleep ? "sleep" : "resumed"); });
  ASSERT_TRUE(notifications.start());

  const auto announce = [&](bool goingToSleep, std::size_t heardAfter) {
    const std::string sent = callMock("/org/freedesktop/login1", "EmitSignal", "sssav",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1u, "b",
                                      goingToSleep ? 1 : 0);
    ASSERT_EQ(sent, "");
    for (int i = 0; i < 100 && heard.size() < heardAfter; ++i) io.run_for(std::chrono::milliseconds(50));
  };
  announce(true, 1);
  suspended += 60'000;
  announce(false, 3);
  EXPECT_EQ(heard, (Strings{"sleep", "wake", "resumed"}));
}

TEST_F(MockLogindTest, SuspendAsksLogindToCheckInhibitorsEvenForRoot) {
  // The template has no SuspendWithFlags (nor had logind before version 246): logind's answer
  // comes back as the error.
  const auto unknown = Logind::suspend();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("org.freedesktop.DBus.Error.UnknownMethod: "))
      << unknown.error();

  ASSERT_EQ(replaceManagerMethod("SuspendWithFlags", "t", "", ""), "");
  const auto asked = Logind::suspend();
  EXPECT_TRUE(asked.has_value()) << asked.error();
  EXPECT_EQ(callsOn("/org/freedesktop/login1"), Strings{"SuspendWithFlags 1"});

  // What logind answers root while another program holds a block lock on sleep.
  ASSERT_EQ(replaceManagerMethod("SuspendWithFlags", "t", "",
                                 "raise dbus.exceptions.DBusException("
                                 "'Access denied to root due to active block inhibitor', "
                                 "name='org.freedesktop.DBus.Error.AccessDenied')"),
            "");
  const auto refused = Logind::suspend();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "org.freedesktop.DBus.Error.AccessDenied: Access denied to root due to active block "
            "inhibitor");
}

// Points the system bus at a socket nobody listens on, for as long as it lives.
class NoSystemBus {
 public:
  NoSystemBus() {
    if (const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = value;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  }
  ~NoSystemBus() {
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  test::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST(LogindWithoutABus, EveryCallReturnsAnErrorValue) {
  const NoSystemBus noBus;

  const auto fd = Logind::inhibit("sleep", "Torvo", "Torvo: until 18:00", "block");
  EXPECT_FALSE(fd.has_value());
  EXPECT_LT(Logind::markConsoleActive(), 0);
  const auto sessions = Logind::sessions();
  ASSERT_FALSE(sessions.has_value());
  EXPECT_LT(sessions.error(), 0);
  const auto inhibitors = Logind::inhibitors();
  ASSERT_FALSE(inhibitors.has_value());
  EXPECT_LT(inhibitors.error(), 0);
  EXPECT_FALSE(Logind::inhibitDelayMaxMicros().has_value());
  LogindSleepDelay delay;
  EXPECT_FALSE(delay.take().has_value());
  EXPECT_DOUBLE_EQ(delay.longestDelay(), LogindSleepDelay::defaultDelay);
  const auto suspended = Logind::suspend();
  ASSERT_FALSE(suspended.has_value());
  EXPECT_EQ(suspended.error(), std::system_category().message(ENOENT));
}

}  // namespace
}  // namespace torvo
