// RecentIDs: the last `capacity` distinct ids remembered, the oldest forgotten first. The agent
// keeps the relay's ids of its own publishes in one, to tell its own events on the stream from
// the phones'. Remembering an id it holds already changes nothing (it does not become newer).
// A plain value; not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace torvo {

class RecentIDs {
 public:
  explicit RecentIDs(std::size_t capacity) : capacity_(capacity) {}

  void remember(const std::string& id);
  bool contains(const std::string& id) const { return ids_.contains(id); }
  std::size_t size() const { return ids_.size(); }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;  // oldest first
  std::unordered_set<std::string> ids_;
};

}  // namespace torvo
