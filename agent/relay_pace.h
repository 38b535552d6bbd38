// RelayPace: the one place that knows whether the agent may ask a relay now. A public relay
// limits the requests per client address and bans one that ignores its 429 answers ("too many
// requests"), so every request the agent makes to a relay (publish, poll, health, the
// doorbell's stream) asks `waitUntil` first and reports the relay's answer here: `refused` for
// a 429, `answered` for any other status. Transport failures are no answer and report nothing.
//
// The wait after a 429 is the answer's Retry-After (delta-seconds or an HTTP date), else a
// backoff of `firstBackoff` doubled with each 429 of the episode up to `lastBackoff`; either is
// held between `shortestWait` and `longestWait`. An episode runs from a relay's first 429 to
// the next answer that is not one; its start and end are logged once at info level.
// The state is kept per relay URL, so a relay the agent moves to starts afresh; the episode of
// another relay whose wait is over is forgotten when a new episode starts, so relays left
// behind leave nothing.
// Thread-safe: the check-ins on the agent's thread and the doorbell's own thread share one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/agent_log.h"
#include "kit/calendar.h"

namespace torvo {

class RelayPace {
 public:
  // Wall-clock seconds since the Unix epoch: the agent's clock, so that the times logged
  // agree with the agent's other lines.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t firstBackoff = 30;
  static constexpr std::int64_t lastBackoff = 15 * 60;
  static constexpr std::int64_t shortestWait = 1;
  // A garbage Retry-After cannot silence the agent for longer than this.
  static constexpr std::int64_t longestWait = 24 * 3600;

  RelayPace(AgentLog& log, Clock now, Calendar calendar);
  RelayPace(const RelayPace&) = delete;
  RelayPace& operator=(const RelayPace&) = delete;

  // The time before which nothing may be sent to `relay`; nothing when it may be asked now.
  std::optional<std::int64_t> waitUntil(const std::string& relay) const;
  // `relay` answered 429, with this Retry-After text when it gave one.
  void refused(const std::string& relay, const std::optional<std::string>& retryAfter);
  // `relay` answered a request with another status (a 2xx or any other refusal).
  void answered(const std::string& relay);

  // The seconds a Retry-After text asks for at `now`: its delta-seconds (held at 10^12), or its
  // HTTP date less `now` (negative for a date gone by); nothing for any other text. Spaces and
  // tabs around the value are ignored.
  static std::optional<std::int64_t> retryDelay(std::string_view text, std::int64_t now);

 private:
  struct Episode {
    int refusals = 0;
    std::int64_t until = 0;
  };

  AgentLog& log_;
  const Clock now_;
  const Calendar calendar_;
  mutable std::mutex mutex_;
  // The relays in an episode, by URL.
  std::map<std::string, Episode> episodes_;
};

}  // namespace torvo
