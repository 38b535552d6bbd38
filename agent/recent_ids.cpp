/*
 * Adds an id only when new, then evicts the oldest once size exceeds capacity.
 */
#include "agent/recent_ids.h"

namespace torvo {

// A repeat fails the set insert and returns before touching the order, so its position never
// moves. With capacity 0 a new id is added and evicted at once.
void RecentIDs::remember(const std::string& id) {
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > capacity_) {
    // Erasing from the set before popping is needed because the front string is the key being
    // looked up.
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace torvo
