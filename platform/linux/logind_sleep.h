// LogindSleep: the sleep platform on Linux, over systemd-logind: its login sessions, the block
// locks on sleep that other processes hold, and the suspend itself (see Logind::suspend for the
// rules logind applies). Each call opens its own bus connection; failures are values.
// Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/linux/power_logind.h"
#include "power/sleep_platform.h"

namespace torvo {

// The block locks on sleep among `locks` that a process other than `self` holds. logind lets a
// root caller suspend past the locks of other root processes, so the agent looks for them
// itself rather than leaving them to logind.
std::vector<SleepLock> otherSleepLocks(const std::vector<Logind::Inhibitor>& locks, std::uint32_t self);

class LogindSleep final : public SleepPlatform {
 public:
  std::expected<std::vector<UserSession>, std::string> sessions() override;
  std::expected<std::vector<SleepLock>, std::string> sleepLocks() override;
  std::expected<void, std::string> suspend() override;
};

}  // namespace torvo
