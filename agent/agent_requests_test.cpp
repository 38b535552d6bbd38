/*
 * Tests the agent's app requests through the AgentTest fixture. Each test sends AppRequest values
 * with request(), then checks the response's alternative, the agent's devices, state and config,
 * the log lines, and the calls the fake power and settings objects recorded. now_ is the simulated
 * clock and is moved by hand to cross cache and expiry limits. as<T> unwraps the alternative a
 * test expects.
 */
#include <gtest/gtest.h>

#include <limits>

#include "agent/agent.h"
#include "tests/agent_fixture.h"

namespace torvo {
namespace {

using test::AgentTest;
using test::start;
namespace Q = AppRequests;
namespace R = AppResponses;

using AgentRequestsTest = AgentTest;

template <class T>
const T& as(const AppResponse& response) {
  // On the wrong alternative this records a non-fatal failure carrying the response's JSON. It
  // then returns a static default T, so the test goes on without dereferencing null.
  const T* value = std::get_if<T>(&response.value);
  EXPECT_NE(value, nullptr) << response.toJSON().dump();
  static const T empty{};
  return value ? *value : empty;
}

TEST_F(AgentRequestsTest, AddDevicePrunesThenPairs) {
  // Eight phones plus this pending code make nine entries.
  pairPhones(8);
  ASSERT_TRUE(std::holds_alternative<R::Pairing>(request(AppRequest{Q::AddDevice{}}).value));
  // Past the 300 s lifetime, the next AddDevice prunes this code, so the count stays 9 instead of
  // reaching 10.
  now_ += 301;  // the code expires unused
  const auto pairing = as<R::Pairing>(request(AppRequest{Q::AddDevice{}}));
  EXPECT_EQ(pairing.expiresAt, now_ + 300);
  EXPECT_EQ(agent().devices().devices.size(), 9u);
  EXPECT_EQ(agent().devices().devices.back().kid, pairing.kid);
  EXPECT_EQ(agent().devices().devices.back().name, "New device");
  const auto parsed = Pairing::fromString(pairing.url);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->keyID, pairing.kid);
  EXPECT_EQ(parsed->macName, "Studio");
  EXPECT_EQ(parsed->keyData, agent().devices().devices.back().keyData);
  // While a code is open the agent polls every 2 s.
  EXPECT_EQ(agent().nextPollDelay(now_), 2);
  EXPECT_TRUE(log_.has("info", "new pairing code " + pairing.kid +
                                   " (expires in 5 min; checking every 2 s until then)"));
}

TEST_F(AgentRequestsTest, AddDeviceRefusals) {
  pairPhones(10);
  EXPECT_EQ(as<R::Refused>(request(AppRequest{Q::AddDevice{}})).text,
            "You can pair up to 10 phones. Remove one first.");
  EXPECT_EQ(agent().devices().devices.size(), 10u);

  // The reset clears the ten phones. The agent is then rebuilt over a fresh home whose devices
  // file has a relay that is not a URL.
  request(AppRequest{Q::ResetPairing{}});
  test::TempDir home;
  agent_.reset();
  paths_ = AgentPaths::simulate(home.path());
  FileStore(paths_.ownerUID).ensureDirectory(paths_.dataDir, 0755);
  ModelStore(paths_, log_).saveDevices(DevicesFile("not a url", "rr-aaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_EQ(as<R::Refused>(request(AppRequest{Q::AddDevice{}})).text, "The relay address isn't valid.");
}

TEST_F(AgentRequestsTest, CancelAndRemove) {
  pairPhones(1);
  // CancelPairing ignores a confirmed device.
  request(AppRequest{Q::CancelPairing{"phone10000"}});  // confirmed: not a pairing code
  EXPECT_EQ(agent().devices().devices.size(), 1u);
  const auto pending = as<R::Pairing>(request(AppRequest{Q::AddDevice{}}));
  request(AppRequest{Q::CancelPairing{pending.kid}});
  EXPECT_TRUE(log_.has("info", "pairing code " + pending.kid + " cancelled"));
  request(AppRequest{Q::RemoveDevice{"phone10000"}});
  EXPECT_TRUE(log_.has("info", "removed device Phone 0 (phone10000)"));
  EXPECT_TRUE(agent().devices().devices.empty());
  // An unknown kid is still answered Ok.
  EXPECT_TRUE(std::holds_alternative<R::Ok>(request(AppRequest{Q::RemoveDevice{"nobody0001"}}).value));
}

TEST_F(AgentRequestsTest, WakeNowFromTheMacIsHeldAndReported) {
  pairPhones(1);
  checkIn(Trigger::launch);
  const auto before = agent().state().lastPhoneWake;
  // Pairs of requested hours and resulting hours: 0 is raised to 1 and 48 lowered to 24.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {48, 24}, {5, 5}};
  for (const auto& [hours, expected] : cases) {
    request(AppRequest{Q::WakeNow{hours}});
    EXPECT_EQ(agent().state().awakeUntil, now_ + expected * 3600);
    EXPECT_EQ(agent().state().wokenBy, (WakeRecord{"this Mac", now_, std::nullopt}));
  }
  // A Wake from the Mac leaves the phone Wake record untouched.
  EXPECT_EQ(agent().state().lastPhoneWake, before);
  EXPECT_TRUE(log_.has("info", "holding the machine awake until 03:13 (Wake from this Mac)"));
  // The kicked check-in told the phone.
  EXPECT_EQ(std::get<MacState>(receivedBy(0).back().payload).state, PowerState::awake);

  request(AppRequest{Q::EndWake{}});
  EXPECT_TRUE(log_.has("info", "End Wake from this Mac"));
  EXPECT_EQ(agent().state().awakeUntil, std::nullopt);
  EXPECT_EQ(power_.calls.back(), "endCheckIn");
  EXPECT_EQ(std::get<MacState>(receivedBy(0).back().payload).state, PowerState::asleep);

  // The first EndWake already ended the Wake, so there is none to end.
  request(AppRequest{Q::EndWake{}});
  EXPECT_TRUE(log_.has("info", "End Wake from this Mac: no Wake to end"));
}

TEST_F(AgentRequestsTest, SetCheckInSnaps) {
  request(AppRequest{Q::SetCheckIn{40}});
  // 40 is snapped to 30, and the wake chain follows the new interval.
  EXPECT_EQ(agent().config().checkInMinutes(), 30);
  EXPECT_TRUE(log_.has("info", "check-in interval now 30 min (on the Mac)"));
  EXPECT_EQ(agent().state().scheduledEvery, 30);
}

TEST_F(AgentRequestsTest, UndoHaltsUntilAChangeIsAsked) {
  settings_.report = "AC Power:\n womp 0\n";
  request(AppRequest{Q::WakeNow{2}});
  // No setup was applied, so there is no backup and nothing to restore.
  const auto undone = as<R::Undone>(request(AppRequest{Q::UndoSetup{}}));
  EXPECT_TRUE(undone.result.restored.empty());
  EXPECT_TRUE(undone.result.failed.empty());
  EXPECT_TRUE(agent().halted());
  EXPECT_EQ(agent().state().awakeUntil, std::nullopt);
  EXPECT_EQ(agent().state().scheduledWake, std::nullopt);
  EXPECT_TRUE(log_.has("info", "undo: restored 0, failed 0"));

  // While halted, neither a timer check-in nor GetStatus runs a pass or clears the halt.
  const std::size_t passes = power_.count("beginCheckIn");
  checkIn(Trigger::timer);
  request(AppRequest{Q::GetStatus{}});
  EXPECT_TRUE(agent().halted());
  EXPECT_EQ(power_.count("beginCheckIn"), passes);

  // Any request not in the looking-only set resumes the agent, and its kick runs exactly one pass.
  request(AppRequest{Q::CheckInNow{}});
  EXPECT_FALSE(agent().halted());
  EXPECT_TRUE(log_.has("info", "resuming after undo"));
  EXPECT_TRUE(log_.has("info", "check in now (from the menu)"));
  EXPECT_EQ(power_.count("beginCheckIn"), passes + 1);
}

TEST_F(AgentRequestsTest, SetupIsAppliedBackedUpAndUndone) {
  settings_.report = "AC Power:\n womp 0\n autorestart 0\n";
  // One command fails, so applying answers Refused, but the backup is still saved to disk.
  settings_.failing = {"pmset -a autorestart 1"};
  const auto refused = as<R::Refused>(request(AppRequest{Q::ApplySetup{SetupChoices{true, true, false}}}));
  EXPECT_TRUE(refused.text.starts_with("Couldn't change: ")) << refused.text;
  ASSERT_TRUE(agent().backup().has_value());
  EXPECT_TRUE(std::filesystem::exists(paths_.backup()));

  settings_.failing.clear();
  // With nothing failing, the undo restores everything and deletes the backup and its file.
  const auto undone = as<R::Undone>(request(AppRequest{Q::UndoSetup{}}));
  EXPECT_TRUE(undone.result.failed.empty());
  EXPECT_FALSE(undone.result.restored.empty());
  EXPECT_FALSE(agent().backup().has_value());
  EXPECT_FALSE(std::filesystem::exists(paths_.backup()));
}

TEST_F(AgentRequestsTest, StatusAndItsSetupCache) {
  pairPhones(1);
  checkIn(Trigger::launch);
  settings_.report = "AC Power:\n womp 1\n";
  const auto first = as<R::Status>(request(AppRequest{Q::GetStatus{}})).status;
  EXPECT_EQ(first.version, "0.1.0");
  EXPECT_TRUE(first.simulate);
  EXPECT_EQ(first.relayHost, "relay.example");
  EXPECT_EQ(first.relayReachable, true);
  EXPECT_EQ(first.macName, "Studio");
  EXPECT_EQ(first.battery, 80);
  ASSERT_EQ(first.devices.size(), 1u);
  EXPECT_EQ(first.devices[0].kid, "phone10000");
  ASSERT_TRUE(first.setup.has_value());
  EXPECT_EQ(first.setup->wakeForNetwork, true);

  // Only 60 s later, inside the 121 s cache, the old value is still reported.
  settings_.report = "AC Power:\n womp 0\n";
  now_ += 60;
  EXPECT_EQ(as<R::Status>(request(AppRequest{Q::GetStatus{}})).status.setup->wakeForNetwork, true);
  // Noting a user change drops the cache, so the next status reads the new report.
  request(AppRequest{Q::NoteUserChange{UserChange{ScreenLockSetting::seconds(300)}}});
  EXPECT_EQ(as<R::Status>(request(AppRequest{Q::GetStatus{}})).status.setup->wakeForNetwork, false);
}

TEST_F(AgentRequestsTest, LoginItemsAreCachedForFourSeconds) {
  settings_.items = std::vector<LoginItem>{LoginItem{"Zoom"}};
  EXPECT_EQ(as<R::LoginItems>(request(AppRequest{Q::GetLoginItems{}})).items, settings_.items);
  settings_.items = std::nullopt;
  // At exactly 4 s the cached list is still served.
  now_ += 4;
  EXPECT_TRUE(as<R::LoginItems>(request(AppRequest{Q::GetLoginItems{}})).items.has_value());
  // At 5 s the cache is stale and the now-absent list is read.
  now_ += 1;
  EXPECT_FALSE(as<R::LoginItems>(request(AppRequest{Q::GetLoginItems{}})).items.has_value());
}

// The simulated clock may sit at the end of the int64 range: a code's expiry saturates, and a
// code stored as paired at the far start of the range counts as long expired, not as open.
TEST_F(AgentRequestsTest, PairingCodesAtTheEndsOfTheClock) {
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  FileStore(paths_.ownerUID).ensureDirectory(paths_.dataDir, 0755);
  ModelStore(paths_, log_).saveDevices(DevicesFile(
      "https://relay.example", "rr-aaaaaaaaaaaaaaaaaaaaaaaa",
      {PairedDevice{"ancient001", Bytes(32, 5), "New device", lowest, std::nullopt}}));
  // A code paired at int64 min counts as expired, so the pace is the normal 30 s, not 2 s.
  EXPECT_EQ(agent().nextPollDelay(highest), 30);

  now_ = highest - 60;
  const auto pairing = as<R::Pairing>(request(AppRequest{Q::AddDevice{}}));
  EXPECT_EQ(pairing.expiresAt, highest);
  // The new code is the only entry left.
  EXPECT_EQ(agent().devices().devices.size(), 1u);  // the ancient code was pruned
  EXPECT_EQ(agent().nextPollDelay(now_), 2);
}

TEST_F(AgentRequestsTest, ResetPairingForgetsPhonesAndStartsANewTopic) {
  pairPhones(2);
  // The polled event sets a cursor that the reset must clear.
  fake_.queuePoll({event("x")});
  checkIn(Trigger::launch);
  const std::string oldTopic = agent().devices().topic;
  request(AppRequest{Q::ResetPairing{}});
  EXPECT_TRUE(agent().devices().devices.empty());
  EXPECT_NE(agent().devices().topic, oldTopic);
  EXPECT_EQ(agent().state().lastNtfyID, std::nullopt);
  EXPECT_TRUE(log_.has("info", "removed all devices and moved to a new topic"));
  checkIn(Trigger::timer);
  // With no cursor, the first poll on the new topic looks back 2100 s.
  EXPECT_EQ(fake_.polls().back(), NtfySince::unix(now_ - 2100));
}

}  // namespace
}  // namespace torvo
