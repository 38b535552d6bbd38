/*
 * Tests SystemPower against FakePowerPlatform, which records each platform call as a string, keeps
 * the scheduled events and live assertions, and can be told to fail. Each test drives power_ and
 * then checks calls(), events() or assertions() against the RecordingLog's lines. The fixture pins
 * TZ to UTC so that logged stamps compare as fixed text, and it restores TZ afterwards. Tests that
 * need a fresh platform and log for each case build their own SystemPower inside the loop.
 */
#include "power/power_system.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "tests/fakes/fake_power_platform.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

constexpr std::int64_t T = 1700000000;  // 2023-11-14 22:13:20 UTC
// This must equal the owner SystemPower matches listed events against, or none of these events
// would count as the agent's own.
const std::string owner = "com.quorvantelix.Torvo";
const std::string idle = "PreventUserIdleSystemSleep";
const std::string sleepType = "PreventSystemSleep";

// Builds a listing entry in the platform's dictionary shape; with the default arguments it is one
// of the agent's own wakes.
Json event(double time, const std::string& by = owner, const std::string& type = "wake") {
  return {{"time", time}, {"scheduledby", by}, {"eventtype", type}};
}

class SystemPowerTest : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ, so the stamp formatting sees UTC.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) savedTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores the earlier TZ, or removes it if none was set, so later tests start from the same
  // environment.
  void TearDown() override {
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Each line is joined as level and message, such as "info: released the awake assertions".
  Strings infoAndErrorLines() const {
    Strings lines;
    for (const auto& line : log_.lines()) lines.push_back(line.level + ": " + line.message);
    return lines;
  }

  test::RecordingLog log_;
  // owned_ is declared before power_, so it is built first. platform_ still refers to the fake
  // after ownership moves into power_.
  std::unique_ptr<FakePowerPlatform> owned_ = std::make_unique<FakePowerPlatform>();
  FakePowerPlatform& platform_ = *owned_;
  SystemPower power_{log_, std::move(owned_)};

 private:
  std::optional<std::string> savedTZ_;
};

TEST_F(SystemPowerTest, SchedulesAWakeAndLogsItOnce) {
  power_.scheduleWake(T);
  ASSERT_EQ(platform_.events(), Json::array({event(T)}));
  EXPECT_EQ(infoAndErrorLines(), Strings{"info: scheduled wake at 2023-11-14 22:13:20"});

  platform_.clearCalls();
  power_.scheduleWake(T);
  // The second call lists twice, once in cancelOurs and once to find the kept wake, and it neither
  // schedules nor logs.
  EXPECT_EQ(platform_.calls(), (Strings{"list", "list"}));
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(SystemPowerTest, OneSecondDecidesWhetherAnExistingWakeIsKept) {
  struct Case {
    double existingOffset;
    bool kept;
  };
  // Offsets of 0.5 and -0.999 are under a second from T and keep the existing wake. Offsets of
  // exactly ±1.0, and an hour, are not, so the old wake is cancelled and T is scheduled.
  for (const Case c : {Case{0.5, true}, Case{-0.999, true}, Case{1.0, false}, Case{-1.0, false},
                       Case{3600, false}}) {
    SCOPED_TRACE(c.existingOffset);
    auto owned = std::make_unique<FakePowerPlatform>();
    FakePowerPlatform& platform = *owned;
    test::RecordingLog log;
    SystemPower power(log, std::move(owned));
    platform.setEvents(Json::array({event(T + c.existingOffset)}));

    power.scheduleWake(T);

    if (c.kept) {
      EXPECT_EQ(platform.events(), Json::array({event(T + c.existingOffset)}));
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(platform.events(), Json::array({event(T)}));
      EXPECT_TRUE(log.has("info", "scheduled wake at 2023-11-14 22:13:20"));
    }
  }
}

TEST_F(SystemPowerTest, OnlyTheAgentsOwnWakesAreCancelled) {
  // Each foreign entry fails one check in ours(): the wrong type, another owner, no time, a string
  // time, or no owner. Every one of them must survive both scheduling and cancelAllWakes.
  const Json foreign = Json::array({
      event(T - 100, owner, "poweron"),
      event(T - 100, "com.apple.alarm", "wake"),
      {{"scheduledby", owner}, {"eventtype", "wake"}},
      {{"time", "soon"}, {"scheduledby", owner}, {"eventtype", "wake"}},
      {{"time", T - 100}, {"eventtype", "wake"}},
  });
  Json events = foreign;
  // These are two own wakes, neither within a second of T, so both are cancelled before T is
  // scheduled.
  events.push_back(event(T - 100));
  events.push_back(event(T + 7200));
  platform_.setEvents(events);

  power_.scheduleWake(T);
  Json expected = foreign;
  expected.push_back(event(T));
  EXPECT_EQ(platform_.events(), expected);

  power_.cancelAllWakes();
  EXPECT_EQ(platform_.events(), foreign);
  // The single line is the one from scheduling.
  EXPECT_EQ(log_.lines().size(), 1u) << "cancelling logs nothing";
}

TEST_F(SystemPowerTest, AListThatIsNotAllDictionariesCountsAsNoWakes) {
  // A list holding a number, and a lone dictionary in place of a list, both make ours() return
  // nothing, so only the listing call happens.
  for (const Json& events : {Json::array({event(T + 10), 42}), Json(event(T + 10))}) {
    SCOPED_TRACE(events.dump());
    platform_.setEvents(events);
    platform_.clearCalls();
    power_.cancelAllWakes();
    EXPECT_EQ(platform_.calls(), Strings{"list"});
  }
  // No listing at all also counts as no wakes, so scheduling goes ahead.
  platform_.setEvents(std::nullopt);
  power_.scheduleWake(T);
  EXPECT_EQ(platform_.events(), Json::array({event(T)}));
}

// The platform's status is a negative errno value; the log names the wake and the reason, and
// nothing else is tried.
TEST_F(SystemPowerTest, ARefusedWakeIsLoggedWithItsReasonAndTriedOnce) {
  struct Case {
    int status;
    std::string reason;
  };
  // A status without errno text gives the library's "Unknown error" message, as the expected
  // reason shows.
  const Case cases[] = {
      {-EPERM, "Operation not permitted"},
      {-EINVAL, "Invalid argument"},
      {-536870207, "Unknown error 536870207"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test::RecordingLog log;
    auto owned = std::make_unique<FakePowerPlatform>();
    FakePowerPlatform& platform = *owned;
    SystemPower power(log, std::move(owned));
    platform.setScheduleStatus(c.status);
    power.scheduleWake(T);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level + ": " + log.lines()[0].message,
              "error: couldn't schedule wake at 2023-11-14 22:13:20 (" + c.reason + ")");
    const Strings calls = platform.calls();
    ASSERT_FALSE(calls.empty());
    // The schedule call is the last call and happens once: no retry follows a refusal, and no
    // event is left behind.
    EXPECT_EQ(calls.back(), "schedule 1700000000 " + owner + " wake -> " + std::to_string(c.status));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.starts_with("schedule "); }),
              1);
    EXPECT_EQ(platform.events(), Json::array());
  }
}

TEST_F(SystemPowerTest, CheckInAssertionIsTakenOnceWithItsTimeLimit) {
  power_.beginCheckIn();
  power_.beginCheckIn();
  // The second beginCheckIn while one is held creates nothing.
  EXPECT_EQ(platform_.calls(),
            Strings{"create PreventUserIdleSystemSleep 'Torvo: checking in' timeout=120 -> 1"});

  power_.endCheckIn();
  power_.endCheckIn();
  EXPECT_EQ(platform_.calls().back(), "release 1");
  EXPECT_EQ(platform_.calls().size(), 2u);
  // Check-ins log nothing either way.
  EXPECT_TRUE(platform_.assertions().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SystemPowerTest, AFailedCheckInAssertionIsTriedAgainNextTime) {
  // When the idle type fails, the first beginCheckIn stores no identifier, so endCheckIn has
  // nothing to release and the next beginCheckIn creates a new assertion.
  platform_.failAssertions({idle});
  power_.beginCheckIn();
  power_.endCheckIn();
  platform_.failAssertions({});
  power_.beginCheckIn();
  EXPECT_EQ(platform_.calls(),
            (Strings{"create PreventUserIdleSystemSleep 'Torvo: checking in' timeout=120 -> fail",
                     "create PreventUserIdleSystemSleep 'Torvo: checking in' timeout=120 -> 1"}));
  EXPECT_TRUE(log_.lines().empty());
}

// On battery: the idle and sleep assertions only.
PowerSnapshot onBattery(std::int64_t percent = 60) {
  // With this snapshot, holdAwake takes the idle and system assertions but no lid lock.
  return PowerSnapshot{"Battery Power", std::vector<Json>{{{"Type", "InternalBattery"},
                                                            {"Current Capacity", percent},
                                                            {"Max Capacity", 100}}}};
}

TEST_F(SystemPowerTest, HoldIsTakenOncePerLabelAndSwappedWithoutAGap) {
  platform_.setSnapshot(onBattery());
  power_.holdAwake("until 18:00");
  power_.holdAwake("until 18:00");
  power_.holdAwake("until 20:00");
  // The repeated label makes no calls. The new label creates identifiers 3 and 4 before 1 and 2
  // are released.
  EXPECT_EQ(platform_.calls(),
            (Strings{"create PreventUserIdleSystemSleep 'Torvo: until 18:00' -> 1",
                     "create PreventSystemSleep 'Torvo: until 18:00' -> 2",
                     "create PreventUserIdleSystemSleep 'Torvo: until 20:00' -> 3",
                     "create PreventSystemSleep 'Torvo: until 20:00' -> 4", "release 1",
                     "release 2"}));
  // Label changes on battery log nothing; only lid changes and a release write a line.
  EXPECT_TRUE(log_.lines().empty());

  power_.releaseAwake();
  EXPECT_TRUE(platform_.assertions().empty());
  EXPECT_EQ(infoAndErrorLines(), Strings{"info: released the awake assertions"});

  platform_.clearCalls();
  // A release with nothing held makes no platform call and writes no line.
  power_.releaseAwake();
  EXPECT_TRUE(platform_.calls().empty());
  EXPECT_EQ(log_.lines().size(), 1u);
}

// A closed machine stays awake during a Wake on external power only. Each hold call (one per
// check-in) follows the power source; a new label swaps the lid's lock without a gap too.
TEST_F(SystemPowerTest, TheLidIsHeldOnExternalPowerOnly) {
  // Collects the names of the live lid-lock assertions.
  const auto lidLocks = [&] {
    std::vector<std::string> names;
    for (const auto& [id, request] : platform_.assertions()) {
      if (request.type == "PreventLidSleep") names.push_back(request.name);
    }
    return names;
  };
  power_.holdAwake("until 18:00");  // no battery: external power
  EXPECT_EQ(lidLocks(), Strings{"Torvo: until 18:00"});
  // Three assertions are held: idle, system and lid.
  EXPECT_EQ(platform_.assertions().size(), 3u);

  platform_.setSnapshot(onBattery());
  // With the same label on battery, only the lid lock is dropped.
  power_.holdAwake("until 18:00");
  EXPECT_TRUE(lidLocks().empty());
  EXPECT_EQ(platform_.assertions().size(), 2u);

  // "AC Power" with a battery at 60 percent counts as external power again, so the lid lock
  // returns under the same label.
  platform_.setSnapshot(PowerSnapshot{"AC Power", std::vector<Json>{{{"Type", "InternalBattery"},
                                                                      {"Current Capacity", 60}}}});
  power_.holdAwake("until 18:00");
  EXPECT_EQ(lidLocks(), Strings{"Torvo: until 18:00"});
  platform_.clearCalls();
  power_.holdAwake("until 18:00");
  EXPECT_TRUE(platform_.calls().empty()) << "nothing changed, nothing is done";

  power_.holdAwake("until 20:00");
  EXPECT_EQ(lidLocks(), Strings{"Torvo: until 20:00"});
  const Strings calls = platform_.calls();
  // With a new label on external power, the idle, system and lid assertions are created first,
  // then the old idle, system and lid assertions are released in that order.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_TRUE(calls[2].starts_with("create PreventLidSleep 'Torvo: until 20:00'")) << calls[2];
  EXPECT_TRUE(calls[5].starts_with("release ")) << "the old lid lock goes last";

  power_.releaseAwake();
  EXPECT_TRUE(platform_.assertions().empty());
  // Each lid change writes one line, and the final release writes one.
  EXPECT_EQ(infoAndErrorLines(), (Strings{"info: on external power: closing the lid keeps it awake",
                                          "info: on battery: closing the lid lets it sleep",
                                          "info: on external power: closing the lid keeps it awake",
                                          "info: released the awake assertions"}));
}

TEST_F(SystemPowerTest, AHoldThatCouldNotBeTakenIsTriedAgainWithTheSameLabel) {
  platform_.setSnapshot(onBattery());
  // Both awake types fail, so no hold exists and releaseAwake neither calls the platform nor logs.
  platform_.failAssertions({idle, sleepType});
  power_.holdAwake("until 18:00");
  power_.releaseAwake();
  EXPECT_TRUE(log_.lines().empty()) << "nothing was held, so nothing is released";

  // Only system sleep fails now. The label is not yet held, so the idle assertion is created. The
  // next call sees a hold under that label and returns, which leaves one assertion.
  platform_.failAssertions({sleepType});
  power_.holdAwake("until 18:00");
  power_.holdAwake("until 18:00");
  const auto held = platform_.assertions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->second.type, idle);
}

TEST_F(SystemPowerTest, UserActivityIsDeclaredAndLogged) {
  power_.declareUserActivity();
  // Activity is declared under the prefixed name.
  EXPECT_EQ(platform_.calls(), Strings{"activity 'Torvo: Wake'"});
  EXPECT_EQ(infoAndErrorLines(), Strings{"info: declared user activity (full wake)"});
}

TEST_F(SystemPowerTest, FactsComeFromThePlatform) {
  platform_.setNames("Anna's Laptop", "anna-laptop");
  platform_.setSnapshot(PowerSnapshot{
      "AC Power", std::vector<Json>{{{"Type", "InternalBattery"}, {"Current Capacity", 50}}}});
  EXPECT_EQ(power_.macName(), "Anna's Laptop");
  // The expected value has battery 50 from Current Capacity, charging false without "Is Charging",
  // and onCharger true from "AC Power".
  EXPECT_EQ(power_.powerSource(), (PowerSource{50, false, true}));
}

}  // namespace
}  // namespace torvo
