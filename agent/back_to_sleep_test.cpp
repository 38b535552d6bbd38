/*
 * Tests how a resume is judged, when the machine may sleep again, and the whole path on an agent.
 * The table tests call judgeCause and reasonToStay directly, with hand-built Resume and SleepFacts
 * values. The fixture tests build a BackToSleep on the fixture's agent, fake power control and
 * FakeSleepPlatform, with the fixture's `now_` as its clock, so `now_` must be set before each
 * afterResume. They then check log lines, suspend counts and what the phones received by the
 * moment of the suspend.
 */
#include "agent/back_to_sleep.h"

#include <gtest/gtest.h>

#include "tests/agent_fixture.h"
#include "tests/fakes/fake_sleep_platform.h"

namespace torvo {
namespace {

using test::start;

// A fixed instant used as the scheduled wake; every case is an offset from it.
constexpr std::int64_t wake = 1'700'000'000;

TEST(JudgeCause, TheAlarmWokeTheMachineOnlyAroundItsTimeAndWhenAClockDid) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> scheduled;
    std::int64_t at;
    std::vector<std::string> woke;
    bool clockWoke;
    WakeCause cause;
  };
  // Worked cases: at wake - earlyWakeSeconds - 1 the offset falls below -earlyWakeSeconds, so the
  // cause is other. The power button alone gives a non-empty `woke` without clockWoke, which is
  // other even at the exact time. Button plus clock sets clockWoke, which makes it the alarm.
  const std::vector<Case> cases = {
      {"no alarm armed", std::nullopt, wake, {}, false, WakeCause::other},
      {"on time, no counts", wake, wake, {}, false, WakeCause::alarm},
      {"the RTC's count grew", wake, wake + 2, {"00:04"}, true, WakeCause::alarm},
      {"a whole second early", wake, wake - Agent::earlyWakeSeconds, {}, false, WakeCause::alarm},
      {"too early: a key before the alarm", wake, wake - Agent::earlyWakeSeconds - 1, {}, false,
       WakeCause::other},
      {"slow resume", wake, wake + BackToSleep::lateWakeSeconds, {}, false, WakeCause::alarm},
      {"long after: the alarm did not wake it", wake, wake + BackToSleep::lateWakeSeconds + 1, {},
       false, WakeCause::other},
      {"the power button at the alarm's time", wake, wake, {"LNXPWRBN:00"}, false, WakeCause::other},
      {"button and clock", wake, wake, {"LNXPWRBN:00", "00:04"}, true, WakeCause::alarm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resume is built positionally as {at, woke, clockWoke}.
    EXPECT_EQ(judgeCause(Resume{c.at, c.woke, c.clockWoke}, c.scheduled), c.cause);
  }
}

TEST(ReasonToStay, OnlyTheAlarmsOwnWakeWithNobodyAroundSleepsAgain) {
  const std::int64_t resumed = wake;
  // The base facts pass every check: now is 4 s after the resume, the next wake is 900 s ahead
  // (well above minimumSleepSeconds), and the session and lock lists are empty but readable. Each
  // case changes one thing.
  const auto base = [&] {
    SleepFacts facts;
    facts.cause = WakeCause::alarm;
    facts.now = resumed + 4;
    facts.resumedAt = resumed;
    facts.nextWake = resumed + 900;
    facts.sessions = std::vector<UserSession>{};
    facts.locks = std::vector<SleepLock>{};
    return facts;
  };
  const auto session = [](std::string id, std::string seat, std::string kind, bool idle,
                          std::int64_t idleSince, std::int64_t started) {
    return UserSession{std::move(id), std::move(seat), std::move(kind), idle, idleSince, started};
  };
  struct Case {
    const char* name;
    std::function<void(SleepFacts&)> change;
    std::optional<std::string> reason;
  };
  // "an alarm too close" puts nextWake 3 s ahead, under the 10 s minimum, and gets the same reason
  // as no alarm. "an old ssh session" has no seat, began before the resume and has idleSince 0, so
  // no presence rule matches it.
  const std::vector<Case> cases = {
      {"nothing in the way", [](SleepFacts&) {}, std::nullopt},
      {"option", [](SleepFacts& f) { f.enabled = false; }, "stays awake: --no-return-to-sleep"},
      {"another cause", [](SleepFacts& f) { f.cause = WakeCause::other; },
       "stays awake: woken by something else"},
      {"a Wake", [](SleepFacts& f) { f.wakeRuns = true; }, "stays awake: a Wake runs"},
      {"no alarm", [](SleepFacts& f) { f.nextWake.reset(); },
       "stays awake: no alarm armed to wake it for the next check-in"},
      {"an alarm too close", [](SleepFacts& f) { f.nextWake = f.now + 3; },
       "stays awake: no alarm armed to wake it for the next check-in"},
      {"sessions unknown", [](SleepFacts& f) { f.sessions = std::unexpected("no bus"); },
       "stays awake: couldn't list the login sessions (no bus)"},
      {"a desktop in use",
       [&](SleepFacts& f) { f.sessions->push_back(session("2", "seat0", "user", false, 0, resumed - 9000)); },
       "stays awake: someone may be using it (session 2 on seat0 is not idle)"},
      {"an idle desktop",
       [&](SleepFacts& f) { f.sessions->push_back(session("2", "seat0", "user", true, resumed - 600, resumed - 9000)); },
       std::nullopt},
      {"a login screen",
       [&](SleepFacts& f) { f.sessions->push_back(session("c1", "seat0", "greeter", false, 0, resumed - 9000)); },
       std::nullopt},
      {"a desktop touched since the resume",
       [&](SleepFacts& f) { f.sessions->push_back(session("2", "seat0", "user", true, resumed + 1, resumed - 9000)); },
       "stays awake: someone may be using it (session 2 was used since the resume)"},
      {"an ssh login since the resume",
       [&](SleepFacts& f) { f.sessions->push_back(session("7", "", "user", false, 0, resumed + 2)); },
       "stays awake: someone may be using it (session 7 began since the resume)"},
      {"an old ssh session",
       [&](SleepFacts& f) { f.sessions->push_back(session("7", "", "user", false, 0, resumed - 50)); },
       std::nullopt},
      {"a background job since the resume",
       [&](SleepFacts& f) { f.sessions->push_back(session("9", "", "background", false, 0, resumed + 1)); },
       std::nullopt},
      {"another program's lock",
       [](SleepFacts& f) { f.locks->push_back(SleepLock{"Backup", "copying", 812}); },
       "stays awake: Backup holds a sleep lock (copying)"},
      {"locks unknown", [](SleepFacts& f) { f.locks = std::unexpected("timed out"); },
       "stays awake: couldn't list the sleep locks (timed out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SleepFacts facts = base();
    // The change is applied to a fresh copy of the base, so the cases never leak into one another.
    c.change(facts);
    EXPECT_EQ(reasonToStay(facts), c.reason);
  }
}

// The whole path on the agent: the resume, its check-in with the phones, then the decision.
class BackToSleepTest : public test::AgentTest {
 protected:
  // Built on the first call only: `enabled` is taken from that call, and later arguments are
  // ignored.
  BackToSleep& sleeper(bool enabled = true) {
    if (!sleeper_) {
      sleeper_ = std::make_unique<BackToSleep>(agent(), power_, platform_, log_,
                                               [this] { return now_; }, enabled);
    }
    return *sleeper_;
  }
  // Resumes at the scheduled wake, as the alarm does.
  void resumeByAlarm() {
    // Needs an earlier check-in that armed a wake, since the optional is dereferenced unchecked.
    now_ = *agent().state().scheduledWake;
    // "00:04" with clockWoke true counts as a wake clock; run drives the coroutine to its end.
    run(sleeper().afterResume(Resume{now_, {"00:04"}, true}));
  }

  test::FakeSleepPlatform platform_;
  std::unique_ptr<BackToSleep> sleeper_;
};

TEST_F(BackToSleepTest, TheAlarmsCheckInTellsThePhonesArmsTheNextAlarmAndThenSleeps) {
  pairPhones(1);
  checkIn(Trigger::launch);
  ASSERT_EQ(agent().state().scheduledWake, start + 100);  // 22:15
  std::size_t reportsAtSuspend = 0;
  std::optional<std::int64_t> alarmAtSuspend;
  // Captures the state at the moment of the suspend, proving the report went out and the next
  // alarm was armed before it.
  platform_.onSuspend = [&] {
    reportsAtSuspend = receivedBy(0).size();
    alarmAtSuspend = power_.nextWake();
  };
  const std::size_t reportsBefore = receivedBy(0).size();

  resumeByAlarm();
  EXPECT_TRUE(log_.has("info", "woken by its alarm (00:04)"));
  EXPECT_EQ(linesWith("check-in (system wake): relay read, 0 request(s), next at 22:30"), 1u);
  EXPECT_TRUE(log_.has("info", "back to sleep until the next check-in at 22:30"));
  EXPECT_EQ(platform_.suspends, 1);
  EXPECT_EQ(reportsAtSuspend, reportsBefore + 1) << "the phones heard from it before it slept";
  // The alarm at start + 100 is 22:15; the next check-in, 900 s later, is the 22:30 in the log
  // lines.
  EXPECT_EQ(alarmAtSuspend, start + 100 + 900);
}

TEST_F(BackToSleepTest, AWakeQueuedWhileAsleepKeepsItUp) {
  pairPhones(1);
  checkIn(Trigger::launch);
  // The Wake arrives in the poll of the alarm's own check-in, so decide finds wakeRuns true.
  fake_.queuePoll({event(seal(Command{CommandKind::wake, 2, "w1", start + 100, "Phone 0"}))});

  resumeByAlarm();
  // The Ack is the next-to-last message the phone received, just before the state report that
  // follows it.
  EXPECT_EQ(std::get<Ack>(receivedBy(0)[receivedBy(0).size() - 2].payload).forID, "w1");
  EXPECT_TRUE(log_.has("info", "stays awake: a Wake runs"));
  EXPECT_EQ(platform_.suspends, 0);
}

TEST_F(BackToSleepTest, WithoutTheRelayItStillSleepsAgain) {
  pairPhones(1);
  checkIn(Trigger::launch);
  // With the relay unreachable the check-in still arms the next alarm, so nextWake passes and the
  // machine suspends.
  fake_.setHealth(RelayHealth{.reachable = false, .skew = std::nullopt});

  resumeByAlarm();
  EXPECT_EQ(linesWith("check-in (system wake): relay not reachable, next at 22:30"), 1u);
  EXPECT_EQ(platform_.suspends, 1);
}

TEST_F(BackToSleepTest, ARefusalIsLoggedOnceAndAnotherCauseOrTheOptionKeepsItUp) {
  pairPhones(1);
  checkIn(Trigger::launch);
  platform_.refusal = "org.freedesktop.DBus.Error.AccessDenied: Access denied";
  resumeByAlarm();
  // The second refusal repeats the same line: say writes it as an error once and then at debug
  // level. linesWith counts both.
  resumeByAlarm();  // the refused suspend left it awake; the timer wake comes round
  EXPECT_EQ(platform_.suspends, 2);
  EXPECT_EQ(linesWith("couldn't suspend again (org.freedesktop.DBus.Error.AccessDenied: Access denied)"), 2u);
  std::size_t errors = 0;
  for (const auto& line : log_.lines()) errors += line.level == "error";
  EXPECT_EQ(errors, 1u) << "the same answer is an error line once, then debug";

  // A key press a minute before the alarm: a check-in, no suspend.
  now_ = *agent().state().scheduledWake - 60;
  run(sleeper().afterResume(Resume{now_, {"LNXPWRBN:00"}, false}));
  EXPECT_TRUE(log_.has("info", "woken by something else (LNXPWRBN:00)"));
  EXPECT_TRUE(log_.has("info", "stays awake: woken by something else"));
  EXPECT_EQ(platform_.suspends, 2);
}

TEST_F(BackToSleepTest, TheOptionKeepsItUpAfterItsOwnAlarm) {
  pairPhones(1);
  checkIn(Trigger::launch);
  // The first call fixes `enabled`, so this must come before resumeByAlarm builds the object.
  sleeper(false);
  resumeByAlarm();
  EXPECT_TRUE(log_.has("info", "woken by its alarm (00:04)"));
  EXPECT_TRUE(log_.has("info", "stays awake: --no-return-to-sleep"));
  EXPECT_EQ(platform_.suspends, 0);
}

}  // namespace
}  // namespace torvo
