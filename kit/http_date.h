// HttpDate: the fixed HTTP date form "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), read and
// written. The relay's Date header gives the clock skew and a Retry-After may be a date; the
// relay server stamps its answers with one. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvo::HttpDate {

// The Unix seconds of `text` in the fixed form; any other text (another form, another zone,
// an impossible date or time) gives nothing.
std::optional<std::int64_t> parse(std::string_view text);

// Unix seconds `unixSeconds` in the fixed form. An instant outside the years 0000 to 9999 has
// a year of another width, which `parse` refuses.
std::string format(std::int64_t unixSeconds);

}  // namespace torvo::HttpDate
