/*
 * Adapts logind's sessions and inhibitor locks to the sleep platform's types. Negative errno
 * failures become message text, and microsecond times become whole seconds. sleepLocks passes this
 * process's pid to otherSleepLocks, so locks the agent itself holds are never reported.
 */
#include "platform/linux/logind_sleep.h"

#include <unistd.h>

#include <sstream>
#include <system_error>

#include "platform/linux/power_logind.h"

namespace torvo {
namespace {

std::string errnoText(int negativeErrno) {
  // logind reports failures as negative errno values, so the sign is flipped before the system
  // category turns the value into text.
  return std::error_code(-negativeErrno, std::system_category()).message();
}

// Truncates to whole seconds: 2,500,000 µs gives 2.
std::int64_t seconds(std::uint64_t micros) { return static_cast<std::int64_t>(micros / 1'000'000); }

// Whether a lock's "what" (kinds joined with ':') names sleep.
bool coversSleep(const std::string& what) {
  std::istringstream kinds(what);
  std::string kind;
  // Each ':'-separated kind must equal "sleep" exactly, so "shutdown:sleep" counts and "sleeps"
  // does not.
  while (std::getline(kinds, kind, ':')) {
    if (kind == "sleep") return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<UserSession>, std::string> LogindSleep::sessions() {
  const auto listed = Logind::sessions();
  if (!listed) return std::unexpected(errnoText(listed.error()));
  std::vector<UserSession> out;
  for (const Logind::Session& s : *listed) {
    out.push_back(UserSession{s.id, s.seat, s.sessionClass, s.idleHint, seconds(s.idleSinceMicros),
                              seconds(s.startedMicros)});
  }
  return out;
}

std::vector<SleepLock> otherSleepLocks(const std::vector<Logind::Inhibitor>& locks, std::uint32_t self) {
  std::vector<SleepLock> out;
  for (const Logind::Inhibitor& lock : locks) {
    // Keeps only block-mode locks held by another pid whose kinds include sleep. Delay locks only
    // postpone a sleep and do not stop it.
    if (lock.mode != "block" || lock.pid == self || !coversSleep(lock.what)) continue;
    out.push_back(SleepLock{lock.who, lock.why, lock.pid});
  }
  return out;
}

std::expected<std::vector<SleepLock>, std::string> LogindSleep::sleepLocks() {
  const auto listed = Logind::inhibitors();
  if (!listed) return std::unexpected(errnoText(listed.error()));
  return otherSleepLocks(*listed, static_cast<std::uint32_t>(::getpid()));
}

std::expected<void, std::string> LogindSleep::suspend() { return Logind::suspend(); }

}  // namespace torvo
