#include "agent/relay_pace.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "kit/http_date.h"
#include "kit/unix_time.h"

namespace torvo {
namespace {

using Category = AgentLog::Category;

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Where delta-seconds are held instead of overflowing: far past any wait the pace keeps.
constexpr std::int64_t deltaCeiling = 1'000'000'000'000;

// Delta-seconds: one or more digits.
std::optional<std::int64_t> deltaSeconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(deltaCeiling, value * 10 + (c - '0'));
  }
  return value;
}

}  // namespace

RelayPace::RelayPace(AgentLog& log, Clock now, Calendar calendar)
    : log_(log), now_(std::move(now)), calendar_(std::move(calendar)) {}

std::optional<std::int64_t> RelayPace::waitUntil(const std::string& relay) const {
  const std::int64_t now = now_();
  std::lock_guard lock(mutex_);
  const auto found = episodes_.find(relay);
  if (found == episodes_.end() || found->second.until <= now) return std::nullopt;
  return found->second.until;
}

void RelayPace::refused(const std::string& relay, const std::optional<std::string>& retryAfter) {
  const std::int64_t now = now_();
  std::lock_guard lock(mutex_);
  auto found = episodes_.find(relay);
  if (found == episodes_.end()) {
    std::erase_if(episodes_, [now](const auto& entry) { return entry.second.until <= now; });
    found = episodes_.emplace(relay, Episode{}).first;
  }
  Episode& episode = found->second;
  ++episode.refusals;
  std::optional<std::int64_t> wait;
  if (retryAfter) wait = retryDelay(*retryAfter, now);
  if (!wait) {
    // 30 s doubled for each earlier 429 of the episode; past six doublings it is at the cap.
    const int doublings = std::min(episode.refusals - 1, 6);
    wait = std::min(lastBackoff, firstBackoff << doublings);
  }
  const std::int64_t until = UnixTime::addSeconds(now, std::clamp(*wait, shortestWait, longestWait));
  // A 429 to a request sent before the first one came cannot shorten the wait.
  episode.until = std::max(episode.until, until);
  const std::string line = "relay asks to slow down: next try at " + calendar_.clock(episode.until);
  if (episode.refusals == 1) {
    log_.info(Category::relay, line);
  } else {
    log_.debug(Category::relay, line + " (" + std::to_string(episode.refusals) + " refusals)");
  }
}

void RelayPace::answered(const std::string& relay) {
  std::lock_guard lock(mutex_);
  if (episodes_.erase(relay) > 0) log_.info(Category::relay, "relay takes requests again");
}

std::optional<std::int64_t> RelayPace::retryDelay(std::string_view text, std::int64_t now) {
  text = trimmed(text);
  if (const auto seconds = deltaSeconds(text)) {
    return seconds;
  }
  const auto date = HttpDate::parse(text);
  if (!date) return std::nullopt;
  // In 128 bits: a simulated clock may sit anywhere in the int64 range.
  const __int128 delay = static_cast<__int128>(*date) - now;
  return static_cast<std::int64_t>(std::clamp<__int128>(delay, std::numeric_limits<std::int64_t>::min(),
                                                        std::numeric_limits<std::int64_t>::max()));
}

}  // namespace torvo
