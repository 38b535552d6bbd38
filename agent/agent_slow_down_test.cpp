// The check-in cycle while the relay asks the agent to slow down (HTTP 429).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent_fixture.h"

namespace torvo::test {
namespace {

class AgentSlowDown : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    pairPhones(2);
    checkIn(Trigger::launch);
    ASSERT_EQ(agent().state().relayReachable, true);
  }

  std::size_t errorLines() const {
    std::size_t n = 0;
    for (const auto& line : log_.lines()) n += line.level == "error";
    return n;
  }

  std::size_t reportsTo(int phone) {
    std::size_t n = 0;
    for (const auto& message : receivedBy(phone)) n += std::holds_alternative<MacState>(message.payload);
    return n;
  }

  std::string nextAt() { return utc.clock(*agent().state().scheduledWake); }
};

// A 429 to the poll is not an unreachable relay: reachability, the doorbell and the log stay
// calm, the check-ins of the wait ask the relay nothing, and the first one after it reads.
TEST_F(AgentSlowDown, A429ToThePollHoldsTheCheckInsUntilTheWaitEnds) {
  const std::int64_t until = now_ + 30 + 120;  // 22:15:50
  now_ += 30;
  fake_.queuePollSlowDown(until);
  checkIn(Trigger::timer);
  EXPECT_EQ(fake_.polls().size(), 2u);
  EXPECT_EQ(agent().state().relayReachable, true);
  EXPECT_TRUE(doorbell_.followed());

  const std::size_t healthChecks = fake_.healthWaits().size();
  const std::size_t published = fake_.published().size();
  std::string appLine;
  for (const Trigger trigger : {Trigger::timer, Trigger::app, Trigger::message, Trigger::systemWake}) {
    SCOPED_TRACE(std::string(toText(trigger)));
    now_ += 20;
    checkIn(trigger);
    if (trigger == Trigger::app) appLine = "check-in (app): relay asks to slow down until 22:15, next at " + nextAt();
    EXPECT_EQ(fake_.polls().size(), 2u);
    EXPECT_EQ(fake_.healthWaits().size(), healthChecks);
    EXPECT_EQ(fake_.published().size(), published);
    EXPECT_EQ(agent().state().relayReachable, true);
    EXPECT_TRUE(doorbell_.followed());
  }
  EXPECT_EQ(errorLines(), 0u);
  EXPECT_EQ(linesWith("relay not reachable"), 0u);
  EXPECT_TRUE(log_.has("info", appLine));
  EXPECT_EQ(linesWith("check-in (system wake): relay asks to slow down until 22:15, next at "), 1u);
  EXPECT_EQ(linesWith("check-in (scheduled)"), 0u);  // a timer check-in that is not due stays quiet
  EXPECT_EQ(linesWith("check-in (message)"), 0u);

  now_ = until;
  const NtfyEvent sent = event(seal(Command{CommandKind::wake, 2, "w1", now_, "Phone 0"}));
  fake_.queuePoll({sent});
  checkIn(Trigger::timer);
  EXPECT_EQ(fake_.polls().size(), 3u);
  EXPECT_EQ(agent().state().lastNtfyID, sent.id);
  EXPECT_TRUE(Engine::isAwake(agent().state(), now_));
}

// A check-in during the wait still does its local work: a Wake that ran out ends and is saved.
TEST_F(AgentSlowDown, TheLocalWorkGoesOnDuringTheWait) {
  now_ += 30;
  fake_.queuePoll({event(seal(Command{CommandKind::wake, 1, "w1", now_, "Phone 0"}))});
  checkIn(Trigger::timer);
  ASSERT_TRUE(Engine::isAwake(agent().state(), now_));

  fake_.slowDown(now_ + 7200);
  const std::size_t releases = power_.count("releaseAwake");
  now_ += 3601;
  checkIn(Trigger::timer);
  EXPECT_FALSE(Engine::isAwake(agent().state(), now_));
  EXPECT_EQ(power_.count("releaseAwake"), releases + 1);
  RecordingLog quiet;
  EXPECT_EQ(ModelStore(paths_, quiet).load("https://relay.example").state.awakeUntil, agent().state().awakeUntil);
}

// A relay known unreachable that asks to slow down is not asked its health during the wait,
// and stays unreachable without another line.
TEST_F(AgentSlowDown, NoHealthRequestDuringTheWait) {
  fake_.setHealth(RelayHealth{});
  checkIn(Trigger::app);
  ASSERT_EQ(agent().state().relayReachable, false);
  const std::size_t healthChecks = fake_.healthWaits().size();
  const std::size_t unreachableLines = linesWith("relay not reachable");

  fake_.slowDown(now_ + 600);
  fake_.setHealth(RelayHealth{.reachable = true, .skew = 0});
  checkIn(Trigger::app);
  EXPECT_EQ(fake_.healthWaits().size(), healthChecks);
  EXPECT_EQ(agent().state().relayReachable, false);
  EXPECT_EQ(linesWith("relay not reachable"), unreachableLines);
  EXPECT_EQ(linesWith("relay reachable"), 1u);  // the launch's
}

// The report of a due check-in that the wait held back goes at the first check-in after the
// wait, though nothing changed and that check-in is not due.
TEST_F(AgentSlowDown, ADueReportHeldByTheWaitIsSentAtTheFirstCheckInAfterIt) {
  const std::int64_t due = *agent().state().scheduledWake;
  const std::int64_t until = due + 300;
  fake_.slowDown(until);
  ASSERT_EQ(reportsTo(0), 1u);

  now_ = due;
  checkIn(Trigger::timer);
  EXPECT_EQ(linesWith("check-in (scheduled): relay asks to slow down until " + utc.clock(until)), 1u);
  now_ = until - 1;
  checkIn(Trigger::timer);
  EXPECT_EQ(reportsTo(0), 1u);

  now_ = until;
  checkIn(Trigger::timer);
  EXPECT_EQ(reportsTo(0), 2u);
  EXPECT_EQ(reportsTo(1), 2u);
  now_ += 30;
  checkIn(Trigger::timer);
  EXPECT_EQ(reportsTo(0), 2u);  // owed once, sent once
}

// A publish the relay refuses with 429 holds back the other phones' too, without an error
// line per phone; the report goes once the wait is over.
TEST_F(AgentSlowDown, APublishRefusedWith429HoldsBackTheRestQuietly) {
  const std::size_t published = fake_.published().size();
  fake_.slowDownNextPublish(now_ + 60);
  checkIn(Trigger::app);
  EXPECT_EQ(fake_.published().size(), published);
  EXPECT_EQ(errorLines(), 0u);
  EXPECT_TRUE(log_.has("debug", "held back state for 2 device(s): the relay asks to slow down"));

  now_ += 60;
  checkIn(Trigger::timer);
  EXPECT_EQ(reportsTo(0), 2u);
  EXPECT_EQ(reportsTo(1), 2u);
}

// The report before a sleep waits too: the phones hear at the first check-in after the wait.
TEST_F(AgentSlowDown, TheReportBeforeASleepRespectsTheWait) {
  now_ += 30;
  fake_.queuePoll({event(seal(Command{CommandKind::wake, 2, "w1", now_, "Phone 0"}))});
  checkIn(Trigger::timer);
  ASSERT_TRUE(Engine::isAwake(agent().state(), now_));
  const std::size_t published = fake_.published().size();

  const std::int64_t until = now_ + 600;
  fake_.slowDown(until);
  run(agent().prepareForSleep(5));
  EXPECT_FALSE(Engine::isAwake(agent().state(), now_));
  EXPECT_EQ(fake_.published().size(), published);
  EXPECT_TRUE(log_.has("info", "the phones were not told before the sleep: the relay asks to slow down until " +
                                   utc.clock(until) + "; they hear at the next check-in"));

  now_ = until;
  checkIn(Trigger::timer);
  const auto received = receivedBy(0);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(std::get<MacState>(received.back().payload).state, PowerState::asleep);
}

}  // namespace
}  // namespace torvo::test
