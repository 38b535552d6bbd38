/*
 * Keeps every event in one list in publish order, while each topic holds iterators to its own
 * events, oldest first, and counts their bytes. Publishing and expiry drop only from these fronts,
 * and a topic is erased with its last event, so every kept topic has events. startAfter turns a
 * since value into a sequence, and linesAfter writes the events after it in pieces.
 */
#include "relay_server/relay_events.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvo {
namespace {

bool isEventId(const std::string& text) {
  if (text.size() != 12) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<NtfySince> parseRelaySince(const std::string& text) {
  if (text == "all") return NtfySince::all();
  if (text == "none") return NtfySince::none();
  // Up to 18 digits always fit a signed 64-bit integer, so stoll cannot throw; digits are tried
  // before ids, so twelve digits read as a time.
  if (!text.empty() && text.size() <= 18 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    return NtfySince::unix(std::stoll(text));
  }
  if (isEventId(text)) return NtfySince::id(text);
  return std::nullopt;
}

RelayEvents::RelayEvents(std::function<std::int64_t()> now, Limits limits)
    : now_(std::move(now)), limits_(limits) {}

std::int64_t RelayEvents::now() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RelayEvents::newId() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string id(12, ' ');
  for (auto& c : id) c = alphabet[pick(random_)];
  return id;
}

// Every event lives as long, so the oldest expire first.
void RelayEvents::pruneExpired() {
  const auto at = now();
  while (!order_.empty() && order_.front().expires <= at) dropOldest();
}

void RelayEvents::dropOldest(Topic& topic) {
  const auto event = topic.events.front();
  topic.events.pop_front();
  topic.bytes -= event->message.size();
  bytes_ -= event->message.size();
  // Erasing from a list leaves the iterators to every other event valid, which the other topics'
  // deques rely on.
  order_.erase(event);
  if (topic.events.empty()) {
    const std::string name = topic.name;  // the key must outlive the erase
    topics_.erase(name);
  }
}

// The oldest event of all is also the oldest of its topic, as topics drop theirs from the front.
void RelayEvents::dropOldest() { dropOldest(*order_.front().topic); }

std::string RelayEvents::messageLine(const std::string& topic, const Stored& event) {
  const nlohmann::json line = {{"id", event.id},          {"time", event.time},
                               {"expires", event.expires}, {"event", "message"},
                               {"topic", topic},           {"message", event.message}};
  return line.dump() + "\n";
}

std::string RelayEvents::publish(const std::string& topic, std::string message) {
  pruneExpired();
  const auto at = now();
  auto [found, created] = topics_.try_emplace(topic);
  Topic& kept = found->second;
  if (created) kept.name = topic;
  const auto size = message.size();
  // Sequences start at 1, so an `after` of 0 reads every kept event.
  order_.push_back(Stored{++lastSequence_, newId(), at, at + keepSeconds, std::move(message), &kept});
  kept.events.push_back(std::prev(order_.end()));
  kept.bytes += size;
  bytes_ += size;
  auto line = messageLine(topic, order_.back());
  // The event just kept is the newest, so it stays whenever the caps hold one message.
  while (kept.events.size() > 1 &&
         (kept.events.size() > limits_.topicMessages || kept.bytes > limits_.topicBytes)) {
    dropOldest(kept);
  }
  // The newest event sits at the back of order_ and dropOldest takes the front, so this loop keeps
  // it too; it may empty and erase other topics, which leaves the reference `kept` valid.
  while (order_.size() > 1 &&
         (order_.size() > limits_.totalMessages || bytes_ > limits_.totalBytes)) {
    dropOldest();
  }
  return line;
}

std::uint64_t RelayEvents::startAfter(const std::string& topic, const NtfySince& since) {
  pruneExpired();
  const auto found = topics_.find(topic);
  // An unknown topic or "none" selects nothing: no event has a sequence above the last one.
  if (found == topics_.end() || std::holds_alternative<NtfySince::None>(since.kind())) return lastSequence_;
  const auto& events = found->second.events;
  // One below an event's sequence, so linesAfter, which takes sequences above `after`, starts at
  // that event even where the topic's sequences have gaps.
  const auto before = [](Order::iterator event) { return event->sequence - 1; };
  if (const auto* time = std::get_if<NtfySince::Unix>(&since.kind())) {
    // Linear: a clock set back can leave times out of order; a topic holds few events.
    const auto match = std::find_if(events.begin(), events.end(),
                                    [&](Order::iterator e) { return e->time >= time->seconds; });
    return match == events.end() ? lastSequence_ : before(*match);
  }
  if (const auto* id = std::get_if<NtfySince::Id>(&since.kind())) {
    const auto match = std::find_if(events.begin(), events.end(),
                                    [&](Order::iterator e) { return e->id == id->id; });
    // A found id starts after that event, so the event itself is not sent again.
    if (match != events.end()) return (*match)->sequence;
  }
  // "all" and an unknown id both start at the oldest kept event; `events` is not empty, as topics
  // without events are erased.
  return before(events.front());
}

// Being const it does not prune, so expired events stay readable until the next publish or
// startAfter.
RelayEvents::Piece RelayEvents::linesAfter(const std::string& topic, std::uint64_t after,
                                           std::uint64_t upTo, std::size_t maxBytes,
                                           std::uint64_t freshAfter) const {
  Piece piece{.lines = {}, .last = upTo};
  const auto found = topics_.find(topic);
  if (found == topics_.end()) return piece;
  const auto& events = found->second.events;
  // Sequences ascend in each topic's deque, so a binary search finds the first event after
  // `after`.
  auto at = std::partition_point(events.begin(), events.end(),
                                 [&](Order::iterator e) { return e->sequence <= after; });
  for (; at != events.end() && (*at)->sequence <= upTo; ++at) {
    // The size is checked before each line is added, so a piece ends with the line that reached
    // maxBytes, and `last` names that line's event for the next piece to start after.
    if (piece.lines.size() >= maxBytes) {
      piece.last = (*std::prev(at))->sequence;
      break;
    }
    piece.lines += messageLine(topic, **at);
    if ((*at)->sequence > freshAfter) piece.freshBytes += (*at)->message.size();
  }
  return piece;
}

std::string RelayEvents::bookkeepingLine(const std::string& topic, const char* kind) {
  const nlohmann::json line = {{"id", newId()}, {"time", now()}, {"event", kind}, {"topic", topic}};
  return line.dump() + "\n";
}

}  // namespace torvo
