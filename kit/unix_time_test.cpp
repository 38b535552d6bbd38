/*
 * Checks that addSeconds and saturated clamp to the int64 ends rather than wrap, using sums one
 * past and far past either end, and that in-range values pass unchanged.
 */
#include "kit/unix_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace torvo {
namespace {

constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();

TEST(UnixTimeTest, AddSecondsHoldsAtTheEndsOfTheRange) {
  struct Case {
    std::int64_t t, seconds, sum;
  };
  // highest - 10 + 11 would be one past the maximum, so it holds at highest. highest + lowest is
  // -1 because the two ends differ by one in magnitude.
  const Case cases[] = {
      {1'700'000'000, 3600, 1'700'003'600},
      {1'700'000'000, -2100, 1'699'997'900},
      {0, 0, 0},
      {highest - 10, 10, highest},
      {highest - 10, 11, highest},
      {highest, highest, highest},
      {lowest + 10, -10, lowest},
      {lowest + 10, -11, lowest},
      {lowest, lowest, lowest},
      {highest, lowest, -1},  // opposite signs never overflow
      {lowest, highest, -1},
      {highest, -1, highest - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + " + " + std::to_string(c.seconds));
    EXPECT_EQ(UnixTime::addSeconds(c.t, c.seconds), c.sum);
  }
}

TEST(UnixTimeTest, SaturatedKeepsValuesInsideTheRange) {
  struct Case {
    __int128 value;
    std::int64_t held;
  };
  const Case cases[] = {
      {0, 0},
      {-5, -5},
      {static_cast<__int128>(highest), highest},
      {static_cast<__int128>(highest) + 1, highest},
      {static_cast<__int128>(highest) * 120 + 300, highest},
      {static_cast<__int128>(lowest), lowest},
      {static_cast<__int128>(lowest) - 1, lowest},
      {static_cast<__int128>(lowest) * 120 + 300, lowest},
  };
  for (const auto& c : cases) {
    // The value is printed as a long double because standard streams have no output for __int128.
    EXPECT_EQ(UnixTime::saturated(c.value), c.held) << static_cast<long double>(c.value);
  }
}

}  // namespace
}  // namespace torvo
