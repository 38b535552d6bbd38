// SleepDelay: a lock that makes the system wait a few seconds at most before it sleeps, so that
// the agent can end a running Wake and tell the phones first. Abstract so that the agent's side
// is tested against FakeSleepDelay; the Linux implementation is LogindSleepDelay, a logind
// "delay" lock on sleep. Call from one thread (the agent's).
#pragma once

#include <expected>
#include <string>

namespace torvo {

class SleepDelay {
 public:
  virtual ~SleepDelay() = default;

  // Takes the lock unless it is held already; why it could not otherwise.
  virtual std::expected<void, std::string> take() = 0;
  // Gives the lock up, so that a sleep that waits for it goes on; harmless when none is held.
  virtual void release() = 0;
  // The longest the system waits for the lock before it sleeps anyway, in seconds.
  virtual double longestDelay() = 0;
};

}  // namespace torvo
