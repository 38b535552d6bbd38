// The battery floor: a Wake on battery ends at or below it, and none is taken there.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "tests/agent_fixture.h"

namespace torvo {
namespace {

using test::AgentTest;
namespace Q = AppRequests;
namespace R = AppResponses;

class BatteryFloorTest : public AgentTest {
 protected:
  // A Wake of two hours from phone 0, taken while on external power.
  void wakeFromPhone() {
    fake_.queuePoll({event(seal(Command{CommandKind::wake, 2, "w1", now_, "Phone 0"}))});
    checkIn(Trigger::timer);
    ASSERT_TRUE(Engine::isAwake(agent().state(), now_));
  }

  std::optional<MacState> lastReport(int phone) {
    const auto received = receivedBy(phone);
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (const auto* report = std::get_if<MacState>(&it->payload)) return *report;
    }
    return std::nullopt;
  }
};

// A running Wake at a timer check-in, by power source and floor.
struct FloorCase {
  const char* name;
  PowerSource source;
  std::int64_t floor;
  bool ends;
};

const FloorCase floorCases[] = {
    {"BelowOnBattery", {9, false, false}, 10, true},
    {"AtTheFloor", {10, false, false}, 10, true},
    {"AboveIt", {11, false, false}, 10, false},
    {"Charging", {5, true, true}, 10, false},
    {"OnExternalPowerNotCharging", {5, false, true}, 10, false},
    {"Desktop", {std::nullopt, false, true}, 10, false},
    {"FloorTurnedOff", {3, false, false}, 0, false},
    {"HigherFloor", {30, false, false}, 40, true},
};

class BatteryFloorTableTest : public BatteryFloorTest, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(BatteryFloorTableTest, AWakeOnBatteryEndsAtTheFloorOnly) {
  const FloorCase& c = GetParam();
  options_.batteryFloor = c.floor;
  pairPhones(2);
  checkIn(Trigger::launch);
  wakeFromPhone();

  power_.source = c.source;
  power_.calls.clear();
  now_ += 30;
  checkIn(Trigger::timer);
  EXPECT_EQ(Engine::isAwake(agent().state(), now_), !c.ends);
  EXPECT_EQ(power_.count("releaseAwake") > 0, c.ends);
  EXPECT_EQ(power_.count("holdAwake") > 0, !c.ends);
  EXPECT_EQ(linesWith("Wake ended: battery at"), c.ends ? 1u : 0u);
  if (!c.ends) return;
  EXPECT_TRUE(log_.has("info", "Wake ended: battery at " + std::to_string(*c.source.battery) + " %"));
  // Every confirmed phone's card shows the machine asleep with its battery.
  for (int phone : {0, 1}) {
    const auto report = lastReport(phone);
    ASSERT_TRUE(report) << phone;
    EXPECT_EQ(report->state, PowerState::asleep);
    EXPECT_EQ(report->battery, c.source.battery);
  }
  EXPECT_EQ(agent().state().lastReportedState, PowerState::asleep);
  EXPECT_FALSE(agent().state().wokenBy);
}

INSTANTIATE_TEST_SUITE_P(ByPowerSource, BatteryFloorTableTest, ::testing::ValuesIn(floorCases),
                         [](const ::testing::TestParamInfo<FloorCase>& info) {
                           return std::string(info.param.name);
                         });

// Below the floor a phone's Wake is refused with a note; the same request on the charger is taken.
TEST_F(BatteryFloorTest, APhonesWakeBelowTheFloorIsRefusedWithANote) {
  pairPhones(1);
  power_.source = PowerSource{6, false, false};
  checkIn(Trigger::launch);
  now_ += 30;
  fake_.queuePoll({event(seal(Command{CommandKind::wake, 2, "w1", now_, "Phone 0"}))});
  checkIn(Trigger::timer);

  EXPECT_FALSE(agent().state().awakeUntil);
  EXPECT_EQ(power_.count("holdAwake"), 0u);
  EXPECT_EQ(power_.count("declareUserActivity"), 0u);
  EXPECT_TRUE(log_.has("info", "Wake 2 h from Phone 0 (phone10000): not applied"));
  const auto received = receivedBy(0);
  ASSERT_GE(received.size(), 2u);
  const Ack& ack = std::get<Ack>(received[received.size() - 2].payload);
  EXPECT_EQ(ack.forID, "w1");
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.note, Engine::lowBatteryNote(6));
  EXPECT_EQ(std::get<MacState>(received.back().payload).state, PowerState::asleep);

  power_.source = PowerSource{6, true, true};
  now_ += 30;
  fake_.queuePoll({event(seal(Command{CommandKind::wake, 2, "w2", now_, "Phone 0"}))});
  checkIn(Trigger::timer);
  EXPECT_TRUE(Engine::isAwake(agent().state(), now_));
}

// A Wake that was running when the floor is reached ends first, so a new Wake in the same batch
// is refused rather than logged as taken.
TEST_F(BatteryFloorTest, TheFloorEndsTheRunningWakeBeforeTheBatchIsRead) {
  pairPhones(1);
  checkIn(Trigger::launch);
  wakeFromPhone();
  power_.source = PowerSource{4, false, false};
  now_ += 30;
  fake_.queuePoll({event(seal(Command{CommandKind::wake, 3, "w2", now_, "Phone 0"}))});
  checkIn(Trigger::timer);
  EXPECT_FALSE(agent().state().awakeUntil);
  EXPECT_TRUE(log_.has("info", "Wake ended: battery at 4 %"));
  EXPECT_TRUE(log_.has("info", "Wake 3 h from Phone 0 (phone10000): not applied"));
}

TEST_F(BatteryFloorTest, TheAppsWakeBelowTheFloorIsRefused) {
  power_.source = PowerSource{10, false, false};
  const AppResponse response = request(AppRequest{Q::WakeNow{2}});
  ASSERT_TRUE(std::holds_alternative<R::Refused>(response.value));
  EXPECT_EQ(std::get<R::Refused>(response.value).text, Engine::lowBatteryNote(10));
  EXPECT_FALSE(agent().state().awakeUntil);
  EXPECT_TRUE(log_.has("info", "Wake from this Mac refused: battery at 10 %"));
}

}  // namespace
}  // namespace torvo
