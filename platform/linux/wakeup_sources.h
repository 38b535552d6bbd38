// WakeupSources: the kernel's wakeup sources, read to tell what woke the machine from suspend.
// Every source has a folder under /sys/class/wakeup ("wakeup6") with its `name` and an
// `event_count` that grows each time the source signals a wakeup event. Two readings, one
// before and one after a suspend, show which sources fired; the wake clocks among them are an
// RTC's own source (the one its device lists under /sys/class/rtc/rtcN/device/wakeup/) and the
// kernel's alarm timer (a source whose name starts with "alarmtimer").
//
// `event_count`, not `wakeup_count`: the latter only counts while some program uses
// /sys/power/wakeup_count, which systemd-sleep does not.
//
// Holds only the two folder paths; reading never throws and touches only a few small files.
// Safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace torvo {

// event_count per wakeup source, keyed by its folder name under /sys/class/wakeup ("wakeup6").
using WakeupCounts = std::map<std::string, std::uint64_t>;

// What a comparison of two readings across a suspend shows.
struct WakeEvidence {
  std::vector<std::string> grown;  // the `name`s of the sources whose count grew, in folder order
  bool clock = false;  // one of them is a wake clock (an RTC's source or the alarm timer)

  bool operator==(const WakeEvidence&) const = default;
};

class WakeupSources {
 public:
  // Where the kernel's class folders are; tests pass a scratch folder laid out the same way.
  struct Places {
    std::filesystem::path wakeup = "/sys/class/wakeup";
    std::filesystem::path rtc = "/sys/class/rtc";
  };

  // The machine's own folders. (A separate constructor: GCC cannot use a nested struct's
  // member initializers in a default argument inside the enclosing class.)
  WakeupSources();
  explicit WakeupSources(Places places);

  // The event_count of every readable source. A source whose count cannot be read or is not a
  // plain decimal number is left out; a missing folder gives an empty map.
  WakeupCounts read() const;

  // The sources whose count grew from `before` to `after`, named by their `name` file (their
  // folder name when that cannot be read), in the order of their folder names (the map's
  // order). Sources missing from either reading are ignored.
  WakeEvidence compare(const WakeupCounts& before, const WakeupCounts& after) const;

 private:
  Places places_;
};

}  // namespace torvo
