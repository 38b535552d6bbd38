#include "platform/linux/wakeup_sources.h"

#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A scratch folder laid out like sysfs: each source's folder lives under its device in
// devices/, class/wakeup/ holds links to them, and class/rtc/rtcN/device links to the clock's
// device, as on a real machine.
class FakeSysfs {
 public:
  FakeSysfs() {
    fs::create_directories(dir_ / "class" / "wakeup");
    fs::create_directories(dir_ / "class" / "rtc");
  }

  WakeupSources sources() const {
    return WakeupSources({dir_ / "class" / "wakeup", dir_ / "class" / "rtc"});
  }

  void addSource(const std::string& folder, const std::string& name, const std::string& count) {
    const fs::path source = dir_ / "devices" / name / "wakeup" / folder;
    fs::create_directories(source);
    std::ofstream(source / "name") << name << "\n";
    fs::create_directory_symlink(source, dir_ / "class" / "wakeup" / folder);
    setCount(folder, count);
  }

  // Makes the device of source `name` a real-time clock.
  void addClock(const std::string& rtc, const std::string& name) {
    fs::create_directories(dir_ / "class" / "rtc" / rtc);
    fs::create_directory_symlink(dir_ / "devices" / name, dir_ / "class" / "rtc" / rtc / "device");
  }

  void setCount(const std::string& folder, const std::string& text) {
    std::ofstream(dir_ / "class" / "wakeup" / folder / "event_count") << text;
  }

  void removeSource(const std::string& folder) { fs::remove(dir_ / "class" / "wakeup" / folder); }

 private:
  test::TempDir dir_;
};

TEST(WakeupSources, OnlyPlainDecimalCountsAreRead) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;  // absent: the source is left out
  };
  const Case cases[] = {
      {"7\n", 7},
      {"0\n", 0},
      {"7", 7},
      {"18446744073709551615\n", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616\n", std::nullopt},  // one past the largest count
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"+1\n", std::nullopt},
      {" 7\n", std::nullopt},
      {"7 \n", std::nullopt},
      {"0x10\n", std::nullopt},
      {"12abc\n", std::nullopt},
      {"7\n8\n", std::nullopt},
      {"00000000000000000000000000000000000007\n", std::nullopt},  // longer than any count
  };
  FakeSysfs sysfs;
  WakeupCounts expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = "wakeup" + std::to_string(i);
    sysfs.addSource(folder, "device" + std::to_string(i), cases[i].text);
    if (cases[i].count) expected[folder] = *cases[i].count;
  }
  EXPECT_EQ(sysfs.sources().read(), expected);
}

TEST(WakeupSources, MissingFoldersAndFilesReadAsNoSources) {
  test::TempDir dir;
  EXPECT_EQ(WakeupSources({dir / "nowhere", dir / "nowhere"}).read(), WakeupCounts{});

  FakeSysfs sysfs;
  sysfs.addSource("wakeup1", "PNP0C0D:00", "3\n");
  sysfs.addSource("wakeup2", "LNXPWRBN:00", "1\n");
  sysfs.removeSource("wakeup2");  // the link's target remains, the source is gone
  EXPECT_EQ(sysfs.sources().read(), (WakeupCounts{{"wakeup1", 3}}));
}

TEST(WakeupSources, CompareNamesTheSourcesThatGrewAndSpotsWakeClocks) {
  struct Case {
    const char* what;
    // After the first reading: event_count text per folder (a new folder appears with a
    // device of its own), or nothing to take the source away.
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    WakeEvidence expected;
  };
  const Case cases[] = {
      {"the RTC's source grew", {{"wakeup6", "2\n"}}, {{"00:04"}, true}},
      {"the alarm timer grew", {{"wakeup7", "5\n"}}, {{"alarmtimer.0.auto"}, true}},
      {"only the power button grew", {{"wakeup5", "4\n"}}, {{"LNXPWRBN:00"}, false}},
      {"nothing grew", {}, {}},
      {"several grew, listed in folder order",
       {{"wakeup10", "1\n"}, {"wakeup6", "2\n"}, {"wakeup5", "4\n"}},
       {{"PNP0C0D:00", "LNXPWRBN:00", "00:04"}, true}},
      {"a source that appeared is ignored", {{"wakeup11", "9\n"}}, {}},
      {"a source that vanished is ignored", {{"wakeup6", std::nullopt}}, {}},
      {"a count that fell (the source was registered anew) did not grow", {{"wakeup5", "0\n"}}, {}},
      {"a garbage count is unreadable", {{"wakeup6", "2x\n"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The Debian guest's sources: the power button, the rtc_cmos device with rtc0 on it, the
    // alarm timer, and a lid switch.
    FakeSysfs sysfs;
    sysfs.addSource("wakeup5", "LNXPWRBN:00", "3\n");
    sysfs.addSource("wakeup6", "00:04", "1\n");
    sysfs.addSource("wakeup7", "alarmtimer.0.auto", "1\n");
    sysfs.addSource("wakeup10", "PNP0C0D:00", "0\n");
    sysfs.addClock("rtc0", "00:04");
    const WakeupSources sources = sysfs.sources();
    const WakeupCounts before = sources.read();
    ASSERT_EQ(before.size(), 4u);

    for (const auto& [folder, count] : c.changes) {
      if (!count) {
        sysfs.removeSource(folder);
      } else if (before.contains(folder)) {
        sysfs.setCount(folder, *count);
      } else {
        sysfs.addSource(folder, "new:" + folder, *count);
      }
    }
    EXPECT_EQ(sources.compare(before, sources.read()), c.expected);
  }
}

TEST(WakeupSources, AClockIsKnownByItsDeviceNotByItsName) {
  FakeSysfs sysfs;
  sysfs.addSource("wakeup2", "rtc0", "0\n");  // named like a clock, but no clock's device
  sysfs.addSource("wakeup3", "PNP0B00:00", "0\n");
  sysfs.addClock("rtc1", "PNP0B00:00");
  const WakeupSources sources = sysfs.sources();
  const WakeupCounts before = sources.read();

  sysfs.setCount("wakeup2", "1\n");
  EXPECT_EQ(sources.compare(before, sources.read()), (WakeEvidence{{"rtc0"}, false}));
  sysfs.setCount("wakeup3", "1\n");
  EXPECT_EQ(sources.compare(before, sources.read()), (WakeEvidence{{"rtc0", "PNP0B00:00"}, true}));
}

}  // namespace
}  // namespace torvo
