/*
 * Decides whether a message, given its id and Unix time, is new. Its time must fall inside a
 * window around now that widens with the check interval, and its id must not be among the ids
 * recently accepted. Accepted ids are kept in arrival order, capped at capacity by dropping the
 * oldest, and the list can be saved to and restored from JSON.
 */
#include "kit/replay_guard.h"

#include <algorithm>

#include "kit/unix_time.h"

namespace torvo {

std::int64_t ReplayGuard::maxAge(std::int64_t checkIntervalMinutes) {
  // For example, a 5-minute interval gives 5 * 120 + 300 = 900 seconds. The product is formed in
  // 128 bits before UnixTime::saturated brings it back to 64.
  return UnixTime::saturated(static_cast<__int128>(checkIntervalMinutes) * 120 + 300);
}

bool ReplayGuard::withinWindow(std::int64_t ts, std::int64_t now, std::int64_t checkIntervalMinutes) {
  // The window's ends are computed in 128 bits, so no time near the ends of the range wraps.
  const __int128 oldest = static_cast<__int128>(now) - maxAge(checkIntervalMinutes);
  const __int128 newest = static_cast<__int128>(now) + futureSkew;
  // Both ends are inclusive: with now = 1000 and a 5-minute interval, times from 100 to 1000 +
  // futureSkew pass.
  return ts >= oldest && ts <= newest;
}

ReplayGuard::ReplayGuard(std::vector<std::string> seen) : seen_(std::move(seen)) {
  // Keeps only the last `capacity` ids, dropping from the front, where the oldest sit.
  if (seen_.size() > capacity) seen_.erase(seen_.begin(), seen_.end() - capacity);
}

bool ReplayGuard::accept(std::string_view id, std::int64_t ts, std::int64_t now, std::int64_t checkIntervalMinutes) {
  // The window is checked before the id, and a refused message is never recorded.
  if (!withinWindow(ts, now, checkIntervalMinutes)) return false;
  if (id.empty()) return false;
  // A linear search over at most `capacity` ids; a repeated id is refused.
  if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) return false;
  seen_.emplace_back(id);
  if (seen_.size() > capacity) seen_.erase(seen_.begin(), seen_.end() - capacity);
  return true;
}

nlohmann::json ReplayGuard::toJSON() const { return nlohmann::json{{"seen", seen_}}; }

std::expected<ReplayGuard, JSONDecodingError> ReplayGuard::fromJSON(const nlohmann::json& json) {
  const nlohmann::json& list = JSONFields::member(json, "seen");
  if (!list.is_array()) return std::unexpected(JSONDecodingError{"seen"});
  ReplayGuard guard;
  guard.seen_.reserve(list.size());
  for (const nlohmann::json& item : list) {
    // A single non-string entry fails the whole decode, naming "seen".
    if (!item.is_string()) return std::unexpected(JSONDecodingError{"seen"});
    guard.seen_.push_back(item.get<std::string>());
  }
  return guard;
}

}  // namespace torvo
