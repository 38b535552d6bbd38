// Arithmetic on Unix times in seconds that holds at the ends of the int64 range instead of
// wrapping: a simulated clock may sit at either end, and a time past it must not turn into one
// far before it. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace torvo::UnixTime {

// `value` held within the int64 range.
constexpr std::int64_t saturated(__int128 value) {
  if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// `t` + `seconds`, held at the ends of the int64 range.
constexpr std::int64_t addSeconds(std::int64_t t, std::int64_t seconds) {
  return saturated(static_cast<__int128>(t) + seconds);
}

}  // namespace torvo::UnixTime
