#include "agent/before_sleep.h"

#include <gtest/gtest.h>

#include <chrono>

#include "model/model_store.h"
#include "tests/agent_fixture.h"
#include "tests/fakes/fake_sleep_delay.h"

namespace torvo {
namespace {

using test::AgentTest;
using Strings = std::vector<std::string>;

class BeforeSleepTest : public AgentTest {
 protected:
  BeforeSleep& beforeSleep() {
    if (!beforeSleep_) beforeSleep_ = std::make_unique<BeforeSleep>(io_.get_executor(), agent(), delay_, log_);
    return *beforeSleep_;
  }

  // A Wake from phone 0, held, reported and saved.
  void wakeFromPhone() {
    checkIn(Trigger::launch);
    now_ += 30;
    fake_.queuePoll({event(seal(Command{CommandKind::wake, 2, "w1", now_, "Phone 0"}))});
    checkIn(Trigger::timer);
    ASSERT_TRUE(Engine::isAwake(agent().state(), now_));
  }

  // The announcement, and everything it starts run until nothing is left (bounded).
  void announce(bool goingToSleep) {
    beforeSleep().onPrepareForSleep(goingToSleep);
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
  }

  std::optional<PowerState> lastReportedTo(int phone) {
    const auto received = receivedBy(phone);
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (const auto* report = std::get_if<MacState>(&it->payload)) return report->state;
    }
    return std::nullopt;
  }

  // The Wake's end as the state file holds it.
  std::optional<std::int64_t> savedAwakeUntil() {
    test::RecordingLog quiet;
    return ModelStore(paths_, quiet).load("https://relay.example").state.awakeUntil;
  }

  test::FakeSleepDelay delay_;
  std::unique_ptr<BeforeSleep> beforeSleep_;
};

TEST(BeforeSleepLimit, LeavesAFifthOfTheDelayAndAtMostASecond) {
  EXPECT_DOUBLE_EQ(BeforeSleep::limit(5), 4);
  EXPECT_DOUBLE_EQ(BeforeSleep::limit(30), 29);
  EXPECT_DOUBLE_EQ(BeforeSleep::limit(1), 0.8);
  EXPECT_DOUBLE_EQ(BeforeSleep::limit(0.5), 0.4);
}

// With no Wake the lock is only given up, and taken again after the resume; nothing is sent.
TEST_F(BeforeSleepTest, WithoutAWakeTheLockIsOnlyGivenUp) {
  pairPhones(1);
  checkIn(Trigger::launch);
  const std::size_t published = fake_.published().size();
  beforeSleep().start();
  EXPECT_TRUE(delay_.held);

  announce(true);
  EXPECT_FALSE(delay_.held);
  EXPECT_EQ(fake_.published().size(), published);
  EXPECT_EQ(relaysMade_, 1);  // the launch check-in's only
  announce(false);
  EXPECT_EQ(delay_.calls, (Strings{"take", "release", "take"}));
}

// A running Wake ends, is saved, and every confirmed phone hears "asleep" before the lock goes.
TEST_F(BeforeSleepTest, ARunningWakeEndsAndThePhonesAreToldBeforeTheLockGoes) {
  pairPhones(2);
  wakeFromPhone();
  beforeSleep().start();
  std::optional<PowerState> atRelease0, atRelease1;
  std::optional<std::int64_t> savedAtRelease = 1;
  delay_.onRelease = [&] {
    atRelease0 = lastReportedTo(0);
    atRelease1 = lastReportedTo(1);
    savedAtRelease = savedAwakeUntil();
  };

  now_ += 60;
  announce(true);
  EXPECT_EQ(atRelease0, PowerState::asleep);
  EXPECT_EQ(atRelease1, PowerState::asleep);
  EXPECT_EQ(savedAtRelease, std::nullopt);
  EXPECT_TRUE(log_.has("info", "Wake ended: the computer is going to sleep"));
  EXPECT_EQ(power_.calls.back(), "releaseAwake");
  EXPECT_EQ(agent().state().lastReportedState, PowerState::asleep);

  // After the resume the lock is back and no Wake holds the machine.
  announce(false);
  EXPECT_TRUE(delay_.held);
  now_ += 30;
  checkIn(Trigger::systemWake);
  EXPECT_FALSE(Engine::isAwake(agent().state(), now_));
  EXPECT_EQ(power_.count("holdAwake"), 1u);  // the Wake's own, before the sleep
}

// A relay that does not answer in time costs no more than the limit: the lock is given up, and
// the report goes out at the next check-in.
TEST_F(BeforeSleepTest, AReportThatIsLateGoesAtTheNextCheckIn) {
  pairPhones(1);
  wakeFromPhone();
  delay_.delay = 0.5;
  beforeSleep().start();
  hooks_.publishGate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  const std::size_t published = fake_.published().size();

  const auto began = std::chrono::steady_clock::now();
  beforeSleep().onPrepareForSleep(true);
  io_.restart();
  while (delay_.held && std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
    io_.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(delay_.held);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(fake_.published().size(), published);
  EXPECT_TRUE(log_.has("error", "the phones were not told before the sleep; they hear at the next check-in"));
  EXPECT_EQ(savedAwakeUntil(), std::nullopt);
  EXPECT_EQ(agent().state().lastReportedState, PowerState::awake);

  hooks_.publishGate->cancel();
  hooks_.publishGate.reset();
  announce(false);
  now_ += 30;
  checkIn(Trigger::timer);
  EXPECT_EQ(lastReportedTo(0), PowerState::asleep);
}

// A resume announced while the agent still prepares: the lock is given up and then taken again.
TEST_F(BeforeSleepTest, AResumeDuringThePreparationTakesTheLockAgainAfterIt) {
  pairPhones(1);
  wakeFromPhone();
  beforeSleep().start();
  hooks_.publishGate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  beforeSleep().onPrepareForSleep(true);
  io_.restart();
  io_.poll();
  beforeSleep().onPrepareForSleep(false);
  EXPECT_EQ(delay_.calls, (Strings{"take"}));
  hooks_.publishGate->cancel();
  io_.restart();
  io_.run_for(std::chrono::seconds(5));
  EXPECT_EQ(delay_.calls, (Strings{"take", "release", "take"}));
  EXPECT_TRUE(delay_.held);
}

TEST_F(BeforeSleepTest, ALockThatCannotBeTakenIsLoggedOnce) {
  delay_.refusal = "Access denied";
  beforeSleep().start();
  announce(true);
  announce(false);
  EXPECT_EQ(linesWith("couldn't hold a sleep delay lock (Access denied)"), 1u);
  EXPECT_FALSE(delay_.held);
}

}  // namespace
}  // namespace torvo
