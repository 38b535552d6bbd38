/*
 * Converts between Unix seconds and the fixed GMT HTTP date form. parse checks the 29-byte layout
 * position by position, then the names and two-digit fields, and leaves the calendar check and day
 * count to std::chrono. format splits the seconds into days and seconds of day by floor division
 * and builds the date with civilFromDays, which takes any int64 day count.
 */
#include "kit/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace torvo::HttpDate {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Sunday first, as the day of the week counts from the Unix epoch (a Thursday) below.
constexpr std::array<std::string_view, 7> dayNames = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> monthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exactly two ASCII digits are required, so a sign, a space or a single digit in a field gives
// nothing; "08" gives 8.
std::optional<int> twoDigits(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
    return std::nullopt;
  }
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// Rounds toward minus infinity only for a positive divisor, which every call here passes:
// floorDivide(-1, 86400) is -1 where plain division gives 0.
std::int64_t floorDivide(std::int64_t value, std::int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}

struct CivilDate {
  std::int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// The proleptic Gregorian date `days` after 1970-01-01, in 64 bits so that every Unix second
// has one (the era arithmetic of Howard Hinnant's days_from_civil, run backwards).
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  // 146097 is the day count of a 400-year Gregorian cycle; years here start on 1 March, so the
  // leap day ends a year.
  const std::int64_t era = floorDivide(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February belong to the year that began the previous March, hence the added one.
  // Days 0 traces to era 4, year of era 369 and day of year 306, giving 1970-01-01.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::optional<std::int64_t> parse(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(dayNames.begin(), dayNames.end(), text.substr(0, 3)) == dayNames.end()) {
    return std::nullopt;
  }
  const auto month = std::find(monthNames.begin(), monthNames.end(), text.substr(8, 3));
  if (month == monthNames.end()) return std::nullopt;
  const auto day = twoDigits(text.substr(5, 2));
  const auto century = twoDigits(text.substr(12, 2));
  const auto yearInCentury = twoDigits(text.substr(14, 2));
  const auto hour = twoDigits(text.substr(17, 2));
  const auto minute = twoDigits(text.substr(20, 2));
  const auto second = twoDigits(text.substr(23, 2));
  if (!day || !century || !yearInCentury || !hour || !minute || !second || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(*century * 100 + *yearInCentury),
      std::chrono::month(static_cast<unsigned>(month - monthNames.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses a day past its month's end, such as 31 Nov or 29 Feb of a non-leap year; the year
  // here is always 0000 to 9999.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * secondsPerDay + *hour * 3600 + *minute * 60 + *second;
}

std::string format(std::int64_t unixSeconds) {
  const std::int64_t days = floorDivide(unixSeconds, secondsPerDay);
  // The remainder, not `unixSeconds - days * secondsPerDay`: that product overflows at the ends
  // of the range.
  const std::int64_t remainder = unixSeconds % secondsPerDay;
  // For -1, days is -1 and the remainder -1 becomes 86399, so the text reads 23:59:59 on the day
  // before the epoch.
  const std::int64_t secondOfDay = remainder < 0 ? remainder + secondsPerDay : remainder;
  const CivilDate date = civilFromDays(days);
  // Adding 4 puts the epoch at index 4, Thu; days -1 gives 3, Wed.
  const std::int64_t weekday = days + 4 - floorDivide(days + 4, 7) * 7;  // 1970-01-01: Thursday
  char text[64];
  // %.3s takes at most three bytes of each name; %04lld pads short years and lets other years take
  // another width.
  std::snprintf(text, sizeof text, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                dayNames[static_cast<std::size_t>(weekday)].data(), date.day,
                monthNames[static_cast<std::size_t>(date.month - 1)].data(),
                static_cast<long long>(date.year), static_cast<int>(secondOfDay / 3600),
                static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
  return text;
}

}  // namespace torvo::HttpDate
