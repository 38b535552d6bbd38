/*
 * Drives RelayEvents on a clock the fixture moves by hand, publishing messages named "#N" in
 * publish order and padded with dots to a chosen size, then reading them back through linesAfter
 * and the kept counters. The cases check each cap on its own, byte accounting, expiry, paging
 * through a range in pieces, the sequence startAfter gives for each since value, and the since
 * texts parseRelaySince takes.
 */
#include "relay_server/relay_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace torvo {
namespace {

// As upTo or maxBytes these bound nothing, so a call reads every kept event of the topic in one
// piece.
constexpr std::uint64_t everything = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t noLimit = std::numeric_limits<std::size_t>::max();

// Events kept by a RelayEvents on a hand-moved clock; messages are "#N" padded to a size.
class RelayEventsTest : public testing::Test {
 protected:
  void make(RelayEvents::Limits limits) {
    events_ = std::make_unique<RelayEvents>([this] { return now_; }, limits);
  }

  void publish(const std::string& topic, std::size_t size = 2) {
    auto text = "#" + std::to_string(published_++);
    // The name is never cut: "#10" stays three characters with the default size of 2.
    text.resize(std::max(size, text.size()), '.');
    events_->publish(topic, text);
  }

  static std::vector<std::string> messages(const std::string& lines) {
    std::vector<std::string> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      auto text = nlohmann::json::parse(line).at("message").get<std::string>();
      // Cutting at the first dot gives back the "#N" name whatever the padding.
      out.push_back(text.substr(0, text.find('.')));
    }
    return out;
  }

  std::vector<std::string> kept(const std::string& topic) const {
    return messages(events_->linesAfter(topic, 0, everything, noLimit).lines);
  }

  std::int64_t now_ = 1'700'000'000;
  int published_ = 0;
  std::unique_ptr<RelayEvents> events_;
};

TEST_F(RelayEventsTest, EachCapDropsTheOldestFirst) {
  using Publishes = std::vector<std::pair<std::string, std::size_t>>;
  using Kept = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::string name;
    RelayEvents::Limits limits;
    Publishes publishes;
    Kept kept;
  };
  const RelayEvents::Limits open{noLimit, noLimit, noLimit, noLimit};
  // Sets one cap through a pointer to member and leaves the others open, so each case tests a
  // single cap.
  auto with = [&](auto field, std::size_t value) {
    auto limits = open;
    limits.*field = value;
    return limits;
  };
  // Traces: two per topic drops a's #0; in bytes, a's third 4096 makes 12288, over 10000, and
  // drops #0; three in all drops #0, the oldest of all; three topics of 4096 drop a's only event
  // and with it topic a; a 4096 message over a 100 cap drops #0 but stays alone.
  const std::vector<Case> cases = {
      {"messages per topic",
       with(&RelayEvents::Limits::topicMessages, 2),
       {{"a", 2}, {"a", 2}, {"b", 2}, {"a", 2}},
       {{"a", {"#1", "#3"}}, {"b", {"#2"}}}},
      {"bytes per topic",
       with(&RelayEvents::Limits::topicBytes, 10'000),
       {{"a", 4096}, {"b", 4096}, {"a", 4096}, {"a", 4096}},
       {{"a", {"#2", "#3"}}, {"b", {"#1"}}}},
      {"messages in all",
       with(&RelayEvents::Limits::totalMessages, 3),
       {{"a", 2}, {"b", 2}, {"a", 2}, {"b", 2}},
       {{"a", {"#2"}}, {"b", {"#1", "#3"}}}},
      {"bytes in all, a topic emptied",
       with(&RelayEvents::Limits::totalBytes, 10'000),
       {{"a", 4096}, {"b", 4096}, {"c", 4096}},
       {{"a", {}}, {"b", {"#1"}}, {"c", {"#2"}}}},
      {"a message larger than a byte cap stays alone",
       with(&RelayEvents::Limits::topicBytes, 100),
       {{"a", 10}, {"a", 4096}},
       {{"a", {"#1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_ = 0;
    make(c.limits);
    for (const auto& [topic, size] : c.publishes) publish(topic, size);
    std::size_t messagesKept = 0;
    std::size_t topicsKept = 0;
    for (const auto& [topic, expected] : c.kept) {
      EXPECT_EQ(kept(topic), expected) << topic;
      messagesKept += expected.size();
      // A topic with nothing expected was erased, so it is not counted.
      topicsKept += expected.empty() ? 0 : 1;
    }
    EXPECT_EQ(events_->keptMessages(), messagesKept);
    EXPECT_EQ(events_->keptTopics(), topicsKept);
  }
}

TEST_F(RelayEventsTest, KeptBytesFollowPublishesAndDrops) {
  make({.topicMessages = 2, .topicBytes = noLimit, .totalMessages = noLimit, .totalBytes = 7000});
  publish("a", 4000);
  publish("a", 3000);
  // 7000 equals the cap, and only bytes over a cap drop anything.
  EXPECT_EQ(events_->keptBytes(), 7000u);
  publish("a", 100);  // over the topic's count: the 4000 go
  EXPECT_EQ(events_->keptBytes(), 3100u);
  publish("b", 4096);  // over the bytes in all: the 3000 go
  // 3100 + 4096 = 7196 is over 7000; the oldest of all is then a's 3000, #1, leaving 100 + 4096.
  EXPECT_EQ(events_->keptBytes(), 4196u);
  EXPECT_EQ(kept("a"), std::vector<std::string>{"#2"});
}

TEST_F(RelayEventsTest, ExpiredEventsAndTheirTopicsGo) {
  make({});
  publish("old");
  publish("both");
  now_ += 6 * 3600;
  publish("both");
  // The first two events now expire exactly at now, and an expiry equal to now drops them; the
  // second "both" still has 6 hours.
  now_ += 6 * 3600;
  events_->startAfter("anything", NtfySince::all());  // any call prunes
  EXPECT_EQ(events_->keptTopics(), 1u);
  EXPECT_EQ(kept("both"), std::vector<std::string>{"#2"});
}

TEST_F(RelayEventsTest, PiecesCoverTheirRangeOnceInOrder) {
  make({});
  // Even i go to "t", so sequences 1, 3, 5, 7 and 9 hold #0 to #8, and upTo is 10.
  for (int i = 0; i < 10; ++i) publish(i % 2 == 0 ? "t" : "other", 100);
  const auto upTo = events_->lastSequence();
  publish("t", 100);  // after the range

  std::vector<std::string> seen;
  std::size_t pieces = 0;
  // ASSERT_GT makes every piece advance, so the loop ends; the last piece ends at upTo because the
  // range runs out.
  for (std::uint64_t after = 0; after < upTo; ++pieces) {
    const auto piece = events_->linesAfter("t", after, upTo, 300);
    ASSERT_GT(piece.last, after);
    // Each line holds a 100-byte message plus its JSON fields; the bound allows the one line past
    // 300 bytes as long as a line is under 250.
    EXPECT_LT(piece.lines.size(), 300u + 250u);  // stops after the line that reaches the size
    for (auto& message : messages(piece.lines)) seen.push_back(message);
    after = piece.last;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"#0", "#2", "#4", "#6", "#8"}));
  EXPECT_GT(pieces, 1u);
}

TEST_F(RelayEventsTest, NextPieceSkipsEventsDroppedMeanwhile) {
  make({.topicMessages = 2, .topicBytes = noLimit, .totalMessages = noLimit, .totalBytes = noLimit});
  publish("t");
  publish("t");
  // With maxBytes 1 the first line already reaches the cap, so the piece stops before #1 and last
  // is #0's sequence, 1.
  const auto first = events_->linesAfter("t", 0, everything, 1);
  EXPECT_EQ(messages(first.lines), std::vector<std::string>{"#0"});
  publish("t");
  publish("t");  // #1, not yet written, is dropped before the next piece
  // After 1 the kept events are #2 and #3, sequences 3 and 4; the range runs out, so last is upTo.
  const auto next = events_->linesAfter("t", first.last, everything, noLimit);
  EXPECT_EQ(messages(next.lines), (std::vector<std::string>{"#2", "#3"}));
  EXPECT_EQ(next.last, everything);
}

TEST_F(RelayEventsTest, FreshBytesCountOnlyEventsAfterTheMark) {
  make({});
  publish("t", 10);
  const auto mark = events_->lastSequence();
  publish("t", 20);
  publish("t", 30);
  // mark is #0's sequence, so only the 20 and 30 bytes of #1 and #2 count; these are message
  // bytes, not line bytes.
  EXPECT_EQ(events_->linesAfter("t", 0, everything, noLimit, mark).freshBytes, 50u);
  EXPECT_EQ(events_->linesAfter("t", 0, everything, noLimit, 0).freshBytes, 60u);
}

TEST_F(RelayEventsTest, StartAfterFollowsSince) {
  make({.topicMessages = 3, .topicBytes = noLimit, .totalMessages = noLimit, .totalBytes = noLimit});
  publish("t");  // #0, dropped below
  const auto droppedId = nlohmann::json::parse(events_->linesAfter("t", 0, everything, noLimit).lines)
                             .at("id")
                             .get<std::string>();
  publish("t");
  now_ += 10;
  // #1 shares #0's time, #2 and #3 come 10 seconds later, and #3 pushes #0 over the cap of 3.
  publish("t");
  publish("t");
  // Another topic moves lastSequence past t's events, so the "none" case shows it returns the last
  // sequence of all.
  publish("elsewhere");
  const auto keptLines = events_->linesAfter("t", 0, everything, noLimit).lines;
  const auto secondId = nlohmann::json::parse(keptLines.substr(0, keptLines.find('\n')))
                            .at("id")
                            .get<std::string>();

  struct Case {
    std::string name;
    std::string topic;
    NtfySince since;
    std::vector<std::string> expected;
  };
  // "time" matches #2, the first at now_, and starts one below its sequence; now_ + 1 matches
  // nothing and gives the last sequence; the kept id gives #1's own sequence, so #1 is skipped;
  // the dropped id is unknown and falls back to everything kept.
  const std::vector<Case> cases = {
      {"all", "t", NtfySince::all(), {"#1", "#2", "#3"}},
      {"none", "t", NtfySince::none(), {}},
      {"time", "t", NtfySince::unix(now_), {"#2", "#3"}},
      {"time after every event", "t", NtfySince::unix(now_ + 1), {}},
      {"kept id", "t", NtfySince::id(secondId), {"#2", "#3"}},
      {"dropped id", "t", NtfySince::id(droppedId), {"#1", "#2", "#3"}},
      {"unknown topic", "nothing", NtfySince::all(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = events_->startAfter(c.topic, c.since);
    // Every case reads topic t, so the sequence for the unknown topic must lie past all of t's
    // events.
    EXPECT_EQ(messages(events_->linesAfter("t", after, everything, noLimit).lines), c.expected);
  }
}

TEST(RelaySinceTest, ParsesTheValuesTheRelayTakes) {
  struct Case {
    std::string text;
    std::optional<NtfySince> since;
  };
  const std::vector<Case> cases = {
      {"all", NtfySince::all()},
      {"none", NtfySince::none()},
      {"0", NtfySince::unix(0)},
      {"1700000000", NtfySince::unix(1'700'000'000)},
      {"123456789012", NtfySince::unix(123'456'789'012)},  // digits are a time, even 12 of them
      {"999999999999999999", NtfySince::unix(999'999'999'999'999'999)},
      {"AbC123xyz789", NtfySince::id("AbC123xyz789")},
      {"", std::nullopt},
      {"ALL", std::nullopt},
      {"-1", std::nullopt},
      {"1e9", std::nullopt},
      {"9999999999999999999", std::nullopt},  // 19 digits
      {"AbC123xyz78", std::nullopt},          // 11 characters
      {"AbC123xyz7890", std::nullopt},        // 13 characters
      {"AbC123-xyz78", std::nullopt},
      {"AbC123xyz7\xC3\xA9", std::nullopt},  // 12 bytes, not all letters and digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto since = parseRelaySince(c.text);
    EXPECT_EQ(since, c.since);
    if (since) {
      EXPECT_EQ(since->value(), c.text);  // what the client sends reads back as itself
    }
  }
}

}  // namespace
}  // namespace torvo
