// The relay's vocabulary: one event as the relay reports it (`NtfyEvent`), the point a poll or
// stream starts from (`NtfySince`, from kit/ntfy_since.h), the relay's refusal (`NtfyError`),
// the URLs of a relay and topic, and the line readers for the relay's newline-separated JSON
// bodies.
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/ntfy_since.h"
#include "kit/unicode_text.h"

namespace torvo {

// One event of a topic. Only events whose `event` is "message" carry published texts; the
// others ("open", "keepalive") belong to the stream's bookkeeping.
struct NtfyEvent {
  std::string id;
  std::int64_t time = 0;
  std::string event;
  std::optional<std::string> topic;
  std::optional<std::string> message;

  bool isMessage() const { return event == "message"; }
  // The event as a JSON object: "id", "time" and "event" always, "topic" and "message" when
  // present.
  nlohmann::json toJSON() const;

  bool operator==(const NtfyEvent&) const = default;
};

// The relay answered with a status outside 200 to 299. Thrown by the client's requests. Two
// errors are equal when their statuses are: `retryAfter` is what the relay added to the
// status, the text of the answer's Retry-After header as received (a relay that asks the
// client to slow down, with 429, may say for how long).
struct NtfyError : std::exception {
  int status = 0;
  std::optional<std::string> retryAfter;

  static NtfyError http(int status, std::optional<std::string> retryAfter = std::nullopt) {
    NtfyError error;
    error.status = status;
    error.retryAfter = std::move(retryAfter);
    return error;
  }
  const char* what() const noexcept override { return "NtfyError.http"; }
  bool operator==(const NtfyError& other) const { return status == other.status; }
};

namespace Ntfy {

// `relay` with `segments` appended as path segments, each percent-encoded; a base path of the
// relay is kept, and any query or fragment of the relay URL is dropped.
std::string appendPath(std::string_view relay, const std::vector<std::string>& segments);

std::string topicURL(std::string_view relay, std::string_view topic);
// The topic URL, "/json", then "?poll=1&since=<since>".
std::string pollURL(std::string_view relay, std::string_view topic, const NtfySince& since);
// The topic URL and "/json", with "?since=<since>" only when a since value is given.
std::string streamURL(std::string_view relay, std::string_view topic,
                      const std::optional<NtfySince>& since);

// Percent-encoding of a URL path segment and of a query item value.
std::string encodePathSegment(std::string_view text);
std::string encodeQueryValue(std::string_view text);

// The longest event identifier taken from a relay. Readers keep the last one as their place in
// the topic (the agent in its state file, whose size is capped, and in the next request's URL);
// relays use short identifiers (12 characters for ntfy).
inline constexpr std::size_t maxEventIDBytes = 256;

// The deepest nesting of arrays and objects read from a relay line, the event object itself
// being the first level. Events are flat objects (ntfy's deepest member, an action's headers,
// sits at level four); a deeper line is refused as soon as the parse reaches the level past
// the limit, so a relay cannot make the agent build a huge tree of empty arrays.
inline constexpr std::size_t maxNesting = 16;

// One line to an event: tabs and Unicode space separators are trimmed from both ends (line
// breaks are not); an empty line, text that is not a JSON object, a line nested deeper than
// maxNesting, a missing or mistyped "id", "time" or "event", or an "id" longer than
// maxEventIDBytes gives nothing.
std::optional<NtfyEvent> parse(std::string_view line);

// A body to its events: split at every line break (LF, CR, CR LF, VT, FF, NEL, LS, PS), empty
// pieces dropped, each piece read with `parse`; lines that do not parse are skipped.
std::vector<NtfyEvent> parseLines(std::string_view text);

}  // namespace Ntfy
}  // namespace torvo
