/*
 * Checks that PowerTime::stamp writes the local time of whatever zone TZ names, and writes bare
 * seconds for a time the calendar cannot place. The fixture saves TZ before each test and restores
 * it afterwards, so a zone set here does not leak into other tests.
 */
#include "power/power_time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace torvo {
namespace {

// Sets TZ for one test and restores it afterwards.
class PowerTimeTest : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; without it, localtime_r could keep using the previous
  // zone.
  void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(PowerTimeTest, TheStampUsesTheLocalTimeZoneAndA24HourClock) {
  useZone("UTC");
  EXPECT_EQ(PowerTime::stamp(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(PowerTime::stamp(0), "1970-01-01 00:00:00");

  // Kolkata is UTC+5:30, so 22:13:20 on the 14th becomes 03:43:20 on the 15th, which also shows
  // the date rolling over.
  useZone("Asia/Kolkata");
  EXPECT_EQ(PowerTime::stamp(1700000000), "2023-11-15 03:43:20");
}

TEST_F(PowerTimeTest, ATimeTheCalendarCannotPlaceIsWrittenAsSeconds) {
  useZone("UTC");
  EXPECT_EQ(PowerTime::stamp(INT64_MAX), "9223372036854775807");
}

}  // namespace
}  // namespace torvo
