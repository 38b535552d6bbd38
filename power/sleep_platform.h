// SleepPlatform: what the agent asks the system before and when it sends the machine back to
// sleep after a check-in: who is logged in, which other programs hold the machine out of
// sleep, and the suspend itself, under the system's own rules. Abstract so that the decision
// is tested against FakeSleepPlatform; the Linux implementation is LogindSleep.
// Implementations report failures as values and may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace torvo {

// A login session. Times are seconds since the epoch, 0 when unknown.
struct UserSession {
  std::string id;
  std::string seat;          // empty for a session on no seat (ssh, cron)
  std::string sessionClass;  // "user", "greeter", "lock-screen", "background", …
  bool idleHint = false;     // the desktop (or the terminal's last input) says nobody is active
  std::int64_t idleSince = 0;  // when the idle hint last changed
  std::int64_t started = 0;

  bool operator==(const UserSession&) const = default;
};

// A lock by which another program blocks sleep.
struct SleepLock {
  std::string who;
  std::string why;
  std::uint32_t pid = 0;

  bool operator==(const SleepLock&) const = default;
};

class SleepPlatform {
 public:
  virtual ~SleepPlatform() = default;

  // The login sessions, or why they cannot be listed.
  virtual std::expected<std::vector<UserSession>, std::string> sessions() = 0;
  // The block locks on sleep held by processes other than this one.
  virtual std::expected<std::vector<SleepLock>, std::string> sleepLocks() = 0;
  // Asks the system to suspend now; its refusal as a text otherwise.
  virtual std::expected<void, std::string> suspend() = 0;
};

}  // namespace torvo
