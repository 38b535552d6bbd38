// RelayEvents: the events torvo-relay keeps (12 hours at most, in memory, within caps on the
// messages and bytes kept per topic and in all; the oldest go first) and the NDJSON lines it
// answers with. Each event has a sequence number that grows with every publish on any topic, so
// that polls and streams can go through a topic's events in pieces by remembering the last
// sequence they wrote. A topic is found by hashing its name and its events by binary search;
// nothing walks every topic or every event. Not thread-safe: the relay server calls it from its
// one I/O thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "kit/ntfy_since.h"

namespace torvo {

// The `since=` value torvo-relay takes: "all", "none", a Unix second (1 to 18 digits) or a
// 12-character event id of letters and digits.
std::optional<NtfySince> parseRelaySince(const std::string& text);

class RelayEvents {
 public:
  static constexpr std::int64_t keepSeconds = 12 * 60 * 60;

  // What is kept at most; bytes are those of the message texts. When a publish goes over a
  // cap, the oldest events of its topic (for the topic caps) or of all topics (for the others)
  // are dropped. The byte caps should be at least the largest message.
  struct Limits {
    std::size_t topicMessages = 1000;
    std::size_t topicBytes = 1 << 20;
    std::size_t totalMessages = 20'000;
    std::size_t totalBytes = 16 << 20;
  };

  // Lines of a topic's events in a range of sequence numbers, from `linesAfter`.
  struct Piece {
    std::string lines;
    // Where the next piece starts: the sequence of the last event in `lines`, or the end of the
    // range once it is exhausted.
    std::uint64_t last = 0;
    // The message bytes of the events in `lines` published after the `freshAfter` sequence.
    std::size_t freshBytes = 0;
  };

  // `now` gives Unix seconds; the system clock when empty.
  RelayEvents(std::function<std::int64_t()> now, Limits limits);

  // Keeps `message` on `topic` and returns its message line.
  std::string publish(const std::string& topic, std::string message);
  // The sequence after which the kept events of `topic` that `since` selects begin: every
  // kept event, none, the first at or after a Unix second, or the events after an id (all of
  // them when the id is unknown); the last sequence when it selects none.
  std::uint64_t startAfter(const std::string& topic, const NtfySince& since);
  // The lines of the kept events of `topic` with a sequence in (after, upTo], oldest first,
  // stopping after the line that reaches `maxBytes`.
  Piece linesAfter(const std::string& topic, std::uint64_t after, std::uint64_t upTo,
                   std::size_t maxBytes, std::uint64_t freshAfter = 0) const;
  // An "open" or "keepalive" line.
  std::string bookkeepingLine(const std::string& topic, const char* kind);
  // The sequence number of the last event published on any topic.
  std::uint64_t lastSequence() const { return lastSequence_; }

  // What is kept now, in all.
  std::size_t keptMessages() const { return order_.size(); }
  std::size_t keptBytes() const { return bytes_; }
  std::size_t keptTopics() const { return topics_.size(); }

 private:
  struct Topic;
  struct Stored {
    std::uint64_t sequence;
    std::string id;
    std::int64_t time;
    std::int64_t expires;
    std::string message;
    Topic* topic;
  };
  using Order = std::list<Stored>;
  struct Topic {
    std::string name;
    std::deque<Order::iterator> events;  // oldest first, so sequences ascend
    std::size_t bytes = 0;
  };

  std::int64_t now() const;
  std::string newId();
  void pruneExpired();
  // Drops the oldest event of `topic`, or of all topics.
  void dropOldest(Topic& topic);
  void dropOldest();
  static std::string messageLine(const std::string& topic, const Stored& event);

  std::function<std::int64_t()> now_;
  Limits limits_;
  std::uint64_t lastSequence_ = 0;
  Order order_;  // every kept event, oldest first
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, Topic> topics_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace torvo
