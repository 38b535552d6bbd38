#include "kit/calendar.h"

#include <gtest/gtest.h>

#include <limits>

namespace torvo {
namespace {

TEST(CalendarClock, UsesTheCalendarsZone) {
  struct Case {
    std::int64_t t;
    std::string zone;
    std::string clock;
  };
  const std::int64_t t = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
  const Case cases[] = {
      {t, "UTC", "22:13"},
      {t, "Europe/Berlin", "23:13"},
      {t, "Asia/Kolkata", "03:43"},
      {t, "America/Los_Angeles", "14:13"},
      {-60, "UTC", "23:59"},
      {t, "Not/A_Zone", "22:13"},  // an unknown zone reads as UTC
      {t, "UTC", "22:13"},         // back to a zone read before
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Calendar{c.zone}.clock(c.t), c.clock) << c.zone << " " << c.t;
  }
}

// Near the ends of the range the zone's offset must not wrap the local time: two instants
// two hours apart read two hours apart on the clock, in every zone.
TEST(CalendarClock, AtTheEndsOfTheRange) {
  const auto minutes = [](const std::string& text) {
    EXPECT_EQ(text.size(), 5u) << text;
    return std::stoi(text.substr(0, 2)) * 60 + std::stoi(text.substr(3, 2));
  };
  for (const char* zone : {"UTC", "Europe/Berlin", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    const Calendar calendar{zone};
    using Range = std::numeric_limits<std::int64_t>;
    for (const std::int64_t t : {Range::max(), Range::min() + 7200}) {
      const int late = minutes(calendar.clock(t));
      const int early = minutes(calendar.clock(t - 7200));
      EXPECT_EQ((late - early + 1440) % 1440, 120) << zone << " " << t;
    }
  }
}

}  // namespace
}  // namespace torvo
