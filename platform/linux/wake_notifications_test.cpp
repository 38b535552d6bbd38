/*
 * Tests WakeNotifications with an injected suspended clock and temporary wakeup directories in
 * place of the real clocks and sysfs. Most tests call check() directly; the last drives the
 * io_context's timer instead. The tests cover the one-second threshold and deduplication, which
 * sources each resume names, and the timer carrying on when no system bus is reachable.
 */
#include "platform/linux/wake_notifications.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace torvo {
namespace {

TEST(WakeNotifications, OneCallPerResumeOfAtLeastASecond) {
  asio::io_context io;
  test::RecordingLog log;
  std::int64_t suspended = 5000;
  int wakes = 0;
  WakeNotifications notifications(io, log, [&](const WakeEvidence&) { ++wakes; },
                                  [&] { return suspended; });

  // No growth since the construction baseline of 5000.
  notifications.check();
  EXPECT_EQ(wakes, 0);
  suspended += 999;  // too short to be a resume
  notifications.check();
  EXPECT_EQ(wakes, 0);
  // The 999 ms check didn't move the baseline, so the growth is now exactly 1000 and counts.
  suspended += 1;
  notifications.check();
  // Zero growth since the baseline moved to 6000.
  notifications.check();  // a second source noticing the same resume
  EXPECT_EQ(wakes, 1);
  suspended += 60'000;
  notifications.check();
  EXPECT_EQ(wakes, 2);
}

// The counts are taken at every look while awake, so a resume is told by what grew since the
// last look before the sleep, not since the agent started.
TEST(WakeNotifications, EachResumeNamesTheSourcesThatWokeIt) {
  namespace fs = std::filesystem;
  // Builds a small tree shaped like the sysfs wakeup and rtc directories.
  test::TempDir dir;
  const fs::path wakeup = dir / "wakeup";
  const fs::path rtc = dir / "rtc";
  const auto source = [&](const std::string& folder, const std::string& name) {
    fs::create_directories(wakeup / folder);
    std::ofstream(wakeup / folder / "name") << name << "\n";
  };
  const auto count = [&](const std::string& folder, int n) {
    std::ofstream(wakeup / folder / "event_count") << n << "\n";
  };
  source("wakeup5", "LNXPWRBN:00");
  source("wakeup6", "00:04");
  // Places wakeup6 under rtc0's device directory.
  fs::create_directories(rtc / "rtc0" / "device" / "wakeup" / "wakeup6");
  count("wakeup5", 3);
  count("wakeup6", 0);

  asio::io_context io;
  test::RecordingLog log;
  std::int64_t suspended = 0;
  std::vector<WakeEvidence> wakes;
  WakeNotifications notifications(io, log, [&](const WakeEvidence& woke) { wakes.push_back(woke); },
                                  [&] { return suspended; }, WakeupSources({wakeup, rtc}));
  count("wakeup5", 4);  // the button that suspended it, pressed while awake
  // No suspension growth, so this only takes the wakeup5 count of 4 as the new baseline.
  notifications.check();
  suspended += 900'000;
  count("wakeup6", 1);  // the RTC's alarm ends the sleep
  notifications.check();
  suspended += 60'000;
  count("wakeup5", 5);
  notifications.check();

  // The first resume names only 00:04 (0 to 1), since wakeup5's 3 to 4 was absorbed at the earlier
  // look. The second resume names LNXPWRBN:00 (4 to 5).
  const std::vector<WakeEvidence> expected = {{{"00:04"}, true}, {{"LNXPWRBN:00"}, false}};
  EXPECT_EQ(wakes, expected);
}

TEST(WakeNotifications, WithoutASystemBusTheClockCheckCarriesOn) {
  test::TempDir dir;
  // Saved so the environment can be put back at the end.
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string restore = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);

  asio::io_context io;
  test::RecordingLog log;
  std::int64_t suspended = 0;
  int wakes = 0;
  WakeNotifications notifications(io, log, [&](const WakeEvidence&) { ++wakes; },
                                  [&] { return suspended; });
  // The bus address points at a socket that doesn't exist, so registering fails.
  EXPECT_FALSE(notifications.start());
  EXPECT_TRUE(log.has("error", "couldn't register for wake notifications; relying on the timer"));

  // 3000 ms of growth over the baseline of 0.
  suspended = 3000;
  // Runs long enough for exactly one timer expiry, whose check reports the resume.
  io.run_for(WakeNotifications::checkEvery + std::chrono::seconds(1));
  EXPECT_EQ(wakes, 1);

  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", restore.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace torvo
