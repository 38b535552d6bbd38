// BackToSleep: what happens after the machine resumes. A resume on Linux is always a full one:
// when the agent's own alarm woke the machine for a check-in, nothing else sends it back to
// sleep. So each resume is judged (the agent's alarm, or something else: a key, the lid, the
// power button, another program's alarm), logged, and followed by the system-wake check-in;
// after it, when the alarm woke the machine and nothing asks for it to stay up, the agent asks
// the system to suspend again until the next check-in. Whatever keeps it up is logged.
// Runs on the agent's thread; `afterResume` is started once per resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "agent/agent.h"
#include "base/agent_log.h"
#include "power/power.h"
#include "power/sleep_platform.h"

namespace torvo {

enum class WakeCause { alarm, other };

// What the wake notifications know of one resume.
struct Resume {
  std::int64_t at = 0;  // when it was noticed, seconds since the epoch
  // The names of the wakeup sources whose event counts grew across the sleep; empty when none
  // grew or the counts cannot be read.
  std::vector<std::string> woke;
  bool clockWoke = false;  // one of them is a wake clock (the RTC or the alarm timer)

  bool operator==(const Resume&) const = default;
};

// The agent's alarm woke the machine when the resume came around the scheduled wake (from
// `Agent::earlyWakeSeconds` before to `lateWakeSeconds` after) and, where the kernel's counts
// say what woke it, a wake clock did.
WakeCause judgeCause(const Resume& resume, std::optional<std::int64_t> scheduledWake);

// Everything the decision to suspend again looks at.
struct SleepFacts {
  bool enabled = true;  // --no-return-to-sleep not given
  WakeCause cause = WakeCause::other;
  bool wakeRuns = false;
  std::optional<std::int64_t> nextWake;  // the earliest alarm of the agent's still armed
  std::int64_t now = 0;
  std::int64_t resumedAt = 0;
  std::expected<std::vector<UserSession>, std::string> sessions;
  std::expected<std::vector<SleepLock>, std::string> locks;
};

// Nothing when the machine may be suspended again; otherwise why it stays awake, as the log
// line says it ("stays awake: …").
std::optional<std::string> reasonToStay(const SleepFacts& facts);

class BackToSleep {
 public:
  static constexpr std::int64_t lateWakeSeconds = 120;
  // An alarm less far ahead than this is no reason to suspend: the wake would undo it at once.
  static constexpr std::int64_t minimumSleepSeconds = 10;

  // Everything given must outlive the object. `enabled` is false with --no-return-to-sleep.
  BackToSleep(Agent& agent, PowerControl& power, SleepPlatform& platform, AgentLog& log,
              Agent::Clock clock, bool enabled);

  // Judges and logs the resume, waits for a system-wake check-in that starts after it, then
  // suspends the machine again or logs why not.
  asio::awaitable<void> afterResume(Resume resume);

 private:
  void decide(WakeCause cause, std::int64_t resumedAt);
  // Logs `line` at info level unless it repeats the one before (then at debug level).
  void say(const std::string& line, bool error = false);

  Agent& agent_;
  PowerControl& power_;
  SleepPlatform& platform_;
  AgentLog& log_;
  Agent::Clock clock_;
  const bool enabled_;
  std::string lastLine_;
};

}  // namespace torvo
