#include "kit/calendar.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace torvo {
namespace {

// The zone of the last identifier asked for on this thread; an unknown one reads as UTC.
const icu::TimeZone& zoneFor(const std::string& id) {
  thread_local std::string cachedID;
  thread_local std::unique_ptr<icu::TimeZone> cached;
  if (!cached || cachedID != id) {
    cached.reset(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
    cachedID = id;
  }
  return *cached;
}

__int128 floorDiv(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Calendar Calendar::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  if (text.empty() || text == "Etc/Unknown") text = "UTC";
  return Calendar{text};
}

std::int64_t Calendar::startOfDay(std::int64_t t) const {
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone));
  icu::GregorianCalendar calendar(zone, status);  // takes ownership of the zone
  if (U_FAILURE(status)) throw std::runtime_error("ICU calendar unavailable");
  // A skipped midnight moves to the first valid instant; a repeated one is its first pass.
  calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar.setTime(static_cast<UDate>(t) * 1000.0, status);
  calendar.set(UCAL_HOUR_OF_DAY, 0);
  calendar.set(UCAL_MINUTE, 0);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  const UDate start = calendar.getTime(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU calendar cannot compute the start of a day");
  return static_cast<std::int64_t>(std::floor(start / 1000.0));
}

std::string Calendar::clock(std::int64_t t) const {
  std::int32_t raw = 0;
  std::int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zoneFor(timeZone).getOffset(static_cast<UDate>(t) * 1000.0, false, raw, dst, status);
  const std::int64_t offset = U_SUCCESS(status) ? (static_cast<std::int64_t>(raw) + dst) / 1000 : 0;
  // Local time in 128 bits: near the ends of the range the zone's offset would overflow it.
  const __int128 local = static_cast<__int128>(t) + offset;
  const std::int64_t secondsOfDay = static_cast<std::int64_t>(local - floorDiv(local, 86400) * 86400);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(secondsOfDay / 3600),
                static_cast<int>(secondsOfDay % 3600 / 60));
  return text;
}

}  // namespace torvo
