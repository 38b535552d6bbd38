#include "kit/http_date.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvo {
namespace {

constexpr std::int64_t rfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsOnlyTheFixedGMTForm) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> instant;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", rfcExample},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", std::nullopt},        // asctime
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpDate::parse(c.text), c.instant);
  }
}

TEST(HttpDate, WritesTheFixedGMTForm) {
  struct Case {
    std::int64_t instant;
    std::string text;
  };
  const std::vector<Case> cases = {
      {rfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1835481599, "Tue, 29 Feb 2028 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instant);
    EXPECT_EQ(HttpDate::format(c.instant), c.text);
    EXPECT_EQ(HttpDate::parse(c.text), c.instant);
  }
}

// Every written date reads back as the same second, and agrees with the C library's calendar,
// across days of the week, month ends, leap days and both sides of the epoch.
TEST(HttpDate, WrittenDatesReadBackAndMatchTheCLibrary) {
  for (std::int64_t instant = -2'208'988'800; instant < 4'102'444'800;
       instant += 86400 * 13 + 3607) {
    SCOPED_TRACE(instant);
    const std::string text = HttpDate::format(instant);
    EXPECT_EQ(HttpDate::parse(text), instant) << text;
    const std::time_t time = instant;
    std::tm parts{};
    ASSERT_NE(::gmtime_r(&time, &parts), nullptr);
    char expected[64];
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    EXPECT_EQ(text, expected);
  }
}

// Instants whose year has more than four digits still give text, which is not a date read back.
TEST(HttpDate, YearsBeyondFourDigitsAreNotReadBack) {
  for (const std::int64_t instant : {std::int64_t{253402300800}, std::int64_t{-62167219201},
                                     INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(instant);
    EXPECT_EQ(HttpDate::parse(HttpDate::format(instant)), std::nullopt);
  }
}

}  // namespace
}  // namespace torvo
