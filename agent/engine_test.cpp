/*
 * Google Test cases for the engine rules, built on a fixture that holds two paired phones, one
 * confirmed and one pending, plus an agent state, a config and a list of reported drops. Its
 * helpers seal messages under a device's key, wrap them as relay events and call open, receive and
 * handle with one fixed clock, so the replay guard and drop counters carry over between calls
 * within a test. The tests trace texts through every drop reason, check the exact edges of the
 * clock window and of the int64 range, and follow Wakes, ends, configuration changes and
 * acknowledgements through handle. Free tests check the stateless rules: battery floor, tick,
 * rescheduling and the state report.
 */
#include "agent/engine.h"

#include <gtest/gtest.h>

#include <limits>

#include "kit/envelope.h"

namespace torvo {
namespace {

// One fixed clock for every test, so window edges and Wake ends are exact numbers.
constexpr std::int64_t now = 1'700'000'000;
// UTC makes the "Awake until" texts the tests build match the engine's.
const Calendar utc{"UTC"};

// Two paired phones (one confirmed, one pending) and a helper that seals messages for them.
class EngineTest : public ::testing::Test {
 protected:
  // The first phone is confirmed and was last seen a minute ago; the second was paired ten seconds
  // ago and has never been seen, so it is pending and well inside the 300 s pairing lifetime.
  EngineTest() {
    devices_ = DevicesFile("https://relay.example", "rr-topic",
                           {PairedDevice{"anna000001", Bytes(32, 1), "Anna", now - 86400, now - 60},
                            PairedDevice{"newphone01", Bytes(32, 2), "Phone", now - 10, std::nullopt}});
  }

  static Command command(CommandKind kind, std::string id, std::int64_t ts,
                         std::optional<std::int64_t> hours = std::nullopt) {
    // Every command claims to come from "Anna's phone"; handle names senders by Inbound.deviceName
    // instead.
    return Command{kind, hours, std::move(id), ts, "Anna's phone"};
  }

  std::string seal(const Message& message, const std::string& kid = "anna000001") {
    const PairedDevice* device = devices_.key(kid);
    // A key id with no device is sealed under a key made of 9s, so the text is well formed but no
    // device can open it.
    const Bytes key = device ? device->keyData : Bytes(32, 9);
    return *Envelope::seal(message, key, kid);
  }

  static NtfyEvent event(std::string text) {
    // The static counter gives each event its own id; every event is a message on the fixture's
    // topic stamped now.
    return NtfyEvent{"ev" + std::to_string(++counter_), now, "message", "rr-topic", std::move(text)};
  }

  std::variant<Engine::Opened, DropReason> open(const std::string& text) {
    // Goes through state_.replay, so an id accepted once is refused in any later call of the same
    // test.
    return Engine::open(text, devices_, state_.replay, config_, now);
  }

  static std::optional<DropReason> dropOf(const std::variant<Engine::Opened, DropReason>& r) {
    if (const auto* reason = std::get_if<DropReason>(&r)) return *reason;
    return std::nullopt;
  }

  std::vector<Inbound> receive(const std::vector<NtfyEvent>& events) {
    return Engine::receive(events, devices_, state_, config_, now,
                           [this](DropReason r) { drops_.push_back(r); });
  }

  Engine::Handled handle(std::vector<Message> messages, std::string kid = "anna000001") {
    std::vector<Inbound> inbound;
    // Every message comes from the confirmed phone named "Anna", and no battery floor applies.
    for (auto& m : messages) inbound.push_back(Inbound{kid, "Anna", std::move(m)});
    return Engine::handle(inbound, config_, state_, now, utc);
  }

  static inline int counter_ = 0;
  DevicesFile devices_;
  AgentStateFile state_;
  AgentConfig config_;
  std::vector<DropReason> drops_;
};

TEST_F(EngineTest, OpenAcceptsAGenuineCommand) {
  const auto result = open(seal(command(CommandKind::status, "m1", now)));
  ASSERT_FALSE(dropOf(result));
  EXPECT_EQ(std::get<Engine::Opened>(result).kid, "anna000001");
}

TEST_F(EngineTest, OpenDropReasons) {
  std::string altered = seal(command(CommandKind::status, "m2", now));
  // Swaps a character near the end of the sealed text between 'A' and 'B', so it no longer
  // authenticates.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  MacState report;
  report.id = "r1";
  report.ts = now;
  report.mac = "Mac";
  report.tz = "UTC";
  const Bytes zeros(12, 0);
  // An explicit zero nonce lets the test seal bytes that are not JSON with the first phone's key.
  const std::span<const std::uint8_t, 12> nonce(zeros.data(), 12);

  struct Case {
    const char* what;
    std::string text;
    DropReason reason;
  };
  // One text per reason, in the order open checks them; the "removed device" case leans on seal's
  // fallback key.
  const Case cases[] = {
      {"oversized", "rr1.anna000001." + std::string(5000, 'A'), DropReason::tooLarge},
      {"plain words", "hello there", DropReason::notOurs},
      {"bad key id", "rr1.ANNA000001.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", DropReason::malformed},
      {"removed device", seal(command(CommandKind::status, "m3", now), "gone000001"), DropReason::unknownKey},
      {"altered tag", altered, DropReason::cannotDecrypt},
      {"sealed garbage", *Envelope::seal(bytesOf("not json"), Bytes(32, 1), "anna000001", nonce),
       DropReason::badJSON},
      {"report from a phone", seal(report), DropReason::role},
      {"repeated id", seal(command(CommandKind::status, "m1", now)), DropReason::replay},
      {"too old", seal(command(CommandKind::status, "m4", now - 2101)), DropReason::clock},
      {"too far ahead", seal(command(CommandKind::status, "m5", now + 301)), DropReason::clock},
  };
  // Opening m1 first puts its id in the replay guard, which the "repeated id" case needs.
  ASSERT_FALSE(dropOf(open(seal(command(CommandKind::status, "m1", now)))));
  for (const auto& c : cases) EXPECT_EQ(dropOf(open(c.text)), c.reason) << c.what;

  // The same texts in one poll: each drop counted under its counter, in relay order.
  state_ = AgentStateFile();
  ASSERT_EQ(receive({event(seal(command(CommandKind::status, "m1", now)))}).size(), 1u);
  std::vector<NtfyEvent> events;
  std::vector<DropReason> expected;
  for (const auto& c : cases) {
    events.push_back(event(c.text));
    expected.push_back(c.reason);
  }
  EXPECT_TRUE(receive(events).empty());
  EXPECT_EQ(drops_, expected);
  // Six invalid drops, two clock, one role and one replay.
  EXPECT_EQ(state_.drops, (DropCounts{6, 1, 2, 1}));
}

// Both ends of the window are inclusive: 2100 s back and 300 s ahead are accepted, one second more
// is dropped in the test above.
TEST_F(EngineTest, ClockWindowBoundsAreAccepted) {
  EXPECT_FALSE(dropOf(open(seal(command(CommandKind::status, "old", now - 2100)))));
  EXPECT_FALSE(dropOf(open(seal(command(CommandKind::status, "new", now + 300)))));
}

TEST_F(EngineTest, ReceiveCountsDropsSkipsOtherEventsAndRefusesReplays) {
  const std::string genuine = seal(command(CommandKind::status, "dup", now));
  MacState report;
  report.id = "r";
  report.ts = now;
  // The same genuine text twice gives one accept and one replay; the rest give notOurs, role and
  // clock.
  std::vector<NtfyEvent> events = {event(genuine), event(genuine), event("garbage"),
                                   event(seal(report)),
                                   event(seal(command(CommandKind::status, "late", now - 5000)))};
  // The keepalive and open events that follow are not counted as drops.
  events.push_back(NtfyEvent{"k1", now, "keepalive", std::nullopt, std::nullopt});
  events.push_back(NtfyEvent{"o1", now, "open", std::nullopt, std::nullopt});

  const auto inbound = receive(events);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(drops_, (std::vector<DropReason>{DropReason::replay, DropReason::notOurs,
                                             DropReason::role, DropReason::clock}));
  EXPECT_EQ(state_.drops, (DropCounts{1, 1, 1, 1}));
  EXPECT_EQ(devices_.key("anna000001")->lastSeen, now);
}

TEST_F(EngineTest, FirstMessageConfirmsAndNamesAPendingDeviceOnlyOnce) {
  Command first = command(CommandKind::status, "p1", now);
  // Padding, a zero-width space and a newline are stripped by the name cleaning.
  first.from = "  Bob\u200B's phone\n";
  Command second = command(CommandKind::status, "p2", now);
  second.from = "Renamed";
  // The second message's "Renamed" is ignored because the first one already confirmed the device.
  const auto inbound = receive({event(seal(first, "newphone01")), event(seal(second, "newphone01"))});
  ASSERT_EQ(inbound.size(), 2u);
  EXPECT_EQ(inbound[0].deviceName, "Bob's phone");
  EXPECT_EQ(inbound[1].deviceName, "Bob's phone");
  EXPECT_EQ(devices_.key("newphone01")->lastSeen, now);

  DevicesFile blank("https://r", "t", {PairedDevice{"blank00001", Bytes(32, 3), "Phone", now, std::nullopt}});
  // The devices are replaced before sealing, because seal looks the key up in devices_.
  devices_ = blank;
  Command nameless = command(CommandKind::status, "p3", now);
  // A name of control characters and a space cleans to nothing and falls back to "Phone".
  nameless.from = "\x01\x02 ";
  EXPECT_EQ(receive({event(seal(nameless, "blank00001"))}).at(0).deviceName, "Phone");
}

TEST_F(EngineTest, ExpiredPairingCodeIsPrunedBeforeOpening) {
  // Paired exactly 300 s ago, the pending device counts as expired and is pruned before its
  // message is opened.
  devices_.devices[1].pairedAt = now - 300;
  const auto inbound = receive({event(seal(command(CommandKind::status, "x", now), "newphone01"))});
  EXPECT_TRUE(inbound.empty());
  EXPECT_EQ(drops_, std::vector<DropReason>{DropReason::unknownKey});
  EXPECT_EQ(state_.drops.invalid, 1);
  EXPECT_EQ(devices_.key("newphone01"), nullptr);
}

TEST_F(EngineTest, WakeHoursAreClampedOrDefaulted) {
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {0, 1}, {30, 24}, {std::nullopt, 3}, {5, 5}};
  for (const auto& [hours, expected] : cases) {
    state_ = AgentStateFile();
    const auto handled = handle({command(CommandKind::wake, "w", now, hours)});
    EXPECT_TRUE(handled.woke);
    EXPECT_EQ(state_.awakeUntil, now + expected * 3600);
    // The record carries the Inbound name "Anna", not the command's from text, and the key id, so
    // lastPhoneWake is set too.
    EXPECT_EQ(state_.wokenBy, (WakeRecord{"Anna", now, "anna000001"}));
    EXPECT_EQ(state_.lastPhoneWake, state_.wokenBy);
    ASSERT_EQ(handled.acks.size(), 1u);
    EXPECT_EQ(handled.acks[0].second.note, "Awake until " + utc.clock(*state_.awakeUntil));
  }
}

TEST(EngineRules, TheBatteryFloorStopsWakesOnBatteryOnly) {
  struct Case {
    PowerSource source;
    std::int64_t floor;
    std::optional<std::int64_t> expected;
  };
  // PowerSource is battery, charging, onCharger.
  const Case cases[] = {
      {{8, false, false}, 10, 8},                // on battery below the floor
      {{10, false, false}, 10, 10},              // at the floor
      {{11, false, false}, 10, std::nullopt},    // above it
      {{0, false, false}, 10, 0},                // an empty battery
      {{5, true, true}, 10, std::nullopt},       // charging on external power
      {{5, false, true}, 10, std::nullopt},      // external power, not charging (full or held)
      {{std::nullopt, false, true}, 10, std::nullopt},   // a desktop
      {{std::nullopt, false, false}, 10, std::nullopt},  // no battery read: nothing to judge
      {{1, false, false}, 0, std::nullopt},      // floor 0 turns it off
      {{100, false, false}, 100, 100},           // floor 100: every Wake on battery stops
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::atBatteryFloor(c.source, c.floor), c.expected)
        << c.source.battery.value_or(-1) << " % charger " << c.source.onCharger << " floor " << c.floor;
  }
}

// A Wake at the floor is refused with a note the phone shows and changes nothing; the other
// commands of the same batch are handled as always.
TEST_F(EngineTest, AWakeAtTheBatteryFloorIsRefused) {
  std::vector<Inbound> inbound;
  for (auto m : {Message(command(CommandKind::wake, "w1", now, 2)), Message(command(CommandKind::status, "s1", now)),
                 Message(command(CommandKind::end, "e1", now))}) {
    inbound.push_back(Inbound{"anna000001", "Anna", std::move(m)});
  }
  // Charge 7 is passed as at the floor; the status and end in the same batch still get their usual
  // acks.
  const auto handled = Engine::handle(inbound, config_, state_, now, utc, 7);
  EXPECT_FALSE(handled.woke);
  EXPECT_FALSE(state_.awakeUntil);
  EXPECT_FALSE(state_.wokenBy);
  ASSERT_EQ(handled.acks.size(), 3u);
  const Ack& refused = handled.acks[0].second;
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.forID, "w1");
  EXPECT_EQ(refused.note, "Battery at 7 %: too low for a Wake on battery. Connect the charger and ask again.");
  EXPECT_LE(refused.note->size(), 200u);
  EXPECT_TRUE(handled.acks[1].second.ok);
  // The refused Wake changed nothing, so the end finds no Wake.
  EXPECT_EQ(handled.acks[2].second.note, std::string(Engine::noWakeNote));
  // The longest charge text still fits an ack's note.
  EXPECT_LE(Engine::lowBatteryNote(100).size(), 200u);
}

// The simulated clock may sit at either end of the int64 range.
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

// Adding 3600 to highest - 3600 lands exactly on highest; one second earlier leaves one second of
// room. At the bottom of the range nothing saturates: lowest plus a day is exact.
TEST(EngineRules, AWakesEndSaturatesAtTheEndOfTheRange) {
  const struct {
    std::int64_t now, hours, until;
  } cases[] = {
      {highest, 1, highest},        {highest - 3599, 1, highest}, {highest - 3600, 1, highest},
      {highest - 3601, 1, highest - 1}, {highest - 100, 24, highest}, {lowest, 24, lowest + 86400},
  };
  for (const auto& c : cases) {
    AgentStateFile state;
    // No key id, so only awakeUntil, wakeSentAt and wokenBy are written.
    Engine::wake(state, c.hours, WakeRecord{"this Mac", c.now, std::nullopt}, c.now, c.now);
    EXPECT_EQ(state.awakeUntil, c.until) << c.now << " " << c.hours;
  }
}

// A message sent at the moment of a clock held at the end of the range is inside the window:
// the window's end does not wrap round to the far past.
TEST_F(EngineTest, TheTimeWindowHoldsAtTheEndOfTheRange) {
  const struct {
    std::int64_t now, ts;
    bool accepted;
  } cases[] = {
      {highest, highest, true},       {highest, highest - 2100, true}, {highest, highest - 2101, false},
      {highest - 300, highest, true}, {highest - 301, highest, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case keeps the replay guard out of the result.
    const std::string id = "edge" + std::to_string(++n);
    const auto result =
        Engine::open(seal(command(CommandKind::status, id, c.ts)), devices_, state_.replay, config_, c.now);
    EXPECT_EQ(!dropOf(result), c.accepted) << c.now << " " << c.ts;
  }
}

TEST_F(EngineTest, AnEndSentBeforeTheWakeDoesNotEndIt) {
  // The Wake's recorded send time is now - 10 and it runs until wakeAt + 7200.
  const std::int64_t wakeAt = now - 5;  // handled at now - 5, sent at now - 10
  Engine::wake(state_, 2, WakeRecord{"Anna", wakeAt, "anna000001"}, now - 10, wakeAt);
  // Sent at now - 20, before the Wake, so it is answered with the Wake's end time and leaves it
  // running.
  auto handled = handle({command(CommandKind::end, "e1", now - 20)});
  EXPECT_FALSE(handled.ended);
  EXPECT_EQ(handled.acks[0].second.note,
            "A newer Wake is running until " + utc.clock(wakeAt + 7200) + ".");
  EXPECT_TRUE(Engine::isAwake(state_, now));

  // Sent at the same second as the Wake, so it ends it: awakeUntil becomes now and isAwake turns
  // false.
  handled = handle({command(CommandKind::end, "e2", now - 10)});
  EXPECT_TRUE(handled.ended);
  EXPECT_EQ(handled.acks[0].second.note, std::string(Engine::endedNote));
  EXPECT_EQ(state_.awakeUntil, now);
  EXPECT_FALSE(Engine::isAwake(state_, now));

  // Nothing runs any more; the ack is still ok, with the no-Wake note.
  handled = handle({command(CommandKind::end, "e3", now)});
  EXPECT_FALSE(handled.ended);
  EXPECT_TRUE(handled.acks[0].second.ok);
  EXPECT_EQ(handled.acks[0].second.note, std::string(Engine::noWakeNote));
}

TEST_F(EngineTest, ConfigChangesSnapAndSayWhatTheyDid) {
  struct Case {
    std::optional<std::int64_t> minutes;
    std::int64_t before;
    bool ok;
    std::string note;
    bool changed;
  };
  // 20 is stored as 15 and the note says so; asking for the current 30 changes nothing; a change
  // without minutes is refused.
  const Case cases[] = {
      {20, 30, true, "Checks for a Wake every 15 min (15, 30 or 60)", true},
      {30, 30, true, "Checks for a Wake every 30 min", false},
      {60, 15, true, "Checks for a Wake every 60 min", true},
      {std::nullopt, 15, false, std::string(Engine::oneSettingNote), false},
  };
  for (const auto& c : cases) {
    // Each case starts from its own stored interval.
    config_.setCheckInMinutes(c.before);
    const auto handled = handle({ConfigChange{c.minutes, "c", now, "Anna"}});
    ASSERT_EQ(handled.acks.size(), 1u);
    const Ack& ack = handled.acks[0].second;
    EXPECT_EQ(ack.ok, c.ok);
    EXPECT_EQ(ack.note, c.note);
    EXPECT_EQ(handled.configChanged, c.changed);
    EXPECT_EQ(ack.forID, "c");
    EXPECT_EQ(ack.ts, now);
    // 36 characters is the text form of a UUID.
    EXPECT_EQ(ack.id.size(), 36u);
  }
}

// The second sender has no paired device; handle does not look devices up, it only routes each ack
// to the Inbound key id.
TEST_F(EngineTest, AcksGoToTheirSendersInOrder) {
  std::vector<Inbound> inbound = {
      Inbound{"anna000001", "Anna", command(CommandKind::status, "s1", now)},
      Inbound{"bob0000001", "Bob", command(CommandKind::wake, "w1", now, 1)},
  };
  const auto handled = Engine::handle(inbound, config_, state_, now, utc);
  ASSERT_EQ(handled.acks.size(), 2u);
  EXPECT_EQ(handled.acks[0].first, "anna000001");
  EXPECT_EQ(handled.acks[0].second.note, std::nullopt);
  EXPECT_EQ(handled.acks[1].first, "bob0000001");
  EXPECT_NE(handled.acks[0].second.id, handled.acks[1].second.id);
}

TEST(EngineRules, TickClearsAWakeAtItsEnd) {
  AgentStateFile state;
  state.awakeUntil = 1000;
  state.wakeSentAt = 10;
  state.wokenBy = WakeRecord{"this Mac", 5, std::nullopt};
  // One second before the end the Wake stays; at the end it is cleared and its old end returned.
  EXPECT_EQ(Engine::tick(state, 999), std::nullopt);
  EXPECT_TRUE(state.wokenBy.has_value());
  EXPECT_EQ(Engine::tick(state, 1000), 1000);
  EXPECT_EQ(state.awakeUntil, std::nullopt);
  EXPECT_EQ(state.wakeSentAt, std::nullopt);
  EXPECT_EQ(state.wokenBy, std::nullopt);
}

TEST(EngineRules, NeedsReschedule) {
  AgentConfig config;  // 15 minutes
  struct Case {
    std::optional<std::int64_t> scheduled;
    std::optional<std::int64_t> every;
    std::int64_t desired;
    bool expected;
  };
  // All cases run at now = 1000 with the default 15 minutes; a wanted time equal to or later than
  // the scheduled one keeps it.
  const Case cases[] = {
      {std::nullopt, 15, 2000, true}, {1000, 15, 2000, true},  // nothing, or passed at now=1000
      {1500, std::nullopt, 2000, true}, {1500, 30, 2000, true}, {1500, 15, 1400, true},
      {1500, 15, 1500, false},         {1500, 15, 2000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::needsReschedule(c.scheduled, c.every, c.desired, config, 1000), c.expected)
        << c.scheduled.value_or(-1) << " " << c.every.value_or(-1) << " " << c.desired;
  }
}

TEST(EngineRules, StateMessage) {
  AgentConfig config;
  AgentStateFile state;
  state.awakeUntil = now + 60;
  state.scheduledWake = now + 900;
  const MacFacts facts{80, true, true, "  Studio\u200B Mac ", "Europe/Berlin"};
  // awakeUntil at now + 60 is still ahead, so the report says awake; without a recorded check-in
  // the last one reads as now.
  MacState report = Engine::stateMessage(config, state, facts, now);
  EXPECT_EQ(report.state, PowerState::awake);
  EXPECT_EQ(report.awakeUntil, now + 60);
  EXPECT_EQ(report.lastCheckIn, now);
  EXPECT_EQ(report.nextCheckIn, now + 900);
  EXPECT_EQ(report.mac, "Studio Mac");
  EXPECT_EQ(report.tz, "Europe/Berlin");
  EXPECT_EQ(report.battery, 80);
  EXPECT_EQ(report.ts, now);

  state.lastCheckIn = now - 30;
  // At now + 60 the end is reached, so the report says asleep without an end, and an empty Mac
  // name becomes "Mac".
  report = Engine::stateMessage(config, state, MacFacts{std::nullopt, false, false, "", "UTC"}, now + 60);
  EXPECT_EQ(report.state, PowerState::asleep);
  EXPECT_EQ(report.awakeUntil, std::nullopt);
  EXPECT_EQ(report.lastCheckIn, now - 30);
  EXPECT_EQ(report.mac, "Mac");
}

}  // namespace
}  // namespace torvo
