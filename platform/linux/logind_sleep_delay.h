// LogindSleepDelay: the sleep delay lock on Linux, a logind inhibitor lock of kind "sleep" in
// "delay" mode. logind announces a sleep with PrepareForSleep(true) and then waits until every
// such lock is given up, or InhibitDelayMaxSec (5 s unless configured) has passed.
// Call from one thread (the agent's).
#pragma once

#include "power/sleep_delay.h"

namespace torvo {

class LogindSleepDelay final : public SleepDelay {
 public:
  // What logind's documentation gives for InhibitDelayMaxSec when it cannot be read.
  static constexpr double defaultDelay = 5;

  LogindSleepDelay() = default;
  LogindSleepDelay(const LogindSleepDelay&) = delete;
  LogindSleepDelay& operator=(const LogindSleepDelay&) = delete;
  ~LogindSleepDelay() override;

  std::expected<void, std::string> take() override;
  void release() override;
  double longestDelay() override;

 private:
  int fd_ = -1;
};

}  // namespace torvo
