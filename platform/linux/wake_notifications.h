// WakeNotifications: tells the agent that the machine has resumed from suspend, and what woke
// it. It listens to logind's PrepareForSleep signal on the system bus and also checks, every few
// seconds, whether the time spent suspended (CLOCK_BOOTTIME minus CLOCK_MONOTONIC) grew, which
// works without logind. Each resume calls `onWake` once, however many sources notice it, with
// the wakeup sources whose event counts grew since the last look before the sleep (taken at
// every check and when logind announces the sleep).
// Lives on the agent's io_context: construct, start and destroy it on that thread; `onWake`
// runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio.hpp>

#include "base/agent_log.h"
#include "platform/linux/wakeup_sources.h"

namespace torvo {

class WakeNotifications {
 public:
  // Milliseconds spent suspended since boot.
  using SuspendedClock = std::function<std::int64_t()>;

  static constexpr std::chrono::seconds checkEvery{5};
  // Growth of the suspended time that counts as a resume.
  static constexpr std::int64_t minimumSuspendMillis = 1000;

  using OnWake = std::function<void(const WakeEvidence&)>;
  // logind's announcement: the machine is about to sleep (true) or has just resumed (false).
  using OnSleep = std::function<void(bool goingToSleep)>;

  WakeNotifications(asio::io_context& io, AgentLog& log, OnWake onWake,
                    SuspendedClock suspended = systemSuspendedMillis,
                    WakeupSources sources = WakeupSources());
  ~WakeNotifications();
  WakeNotifications(const WakeNotifications&) = delete;
  WakeNotifications& operator=(const WakeNotifications&) = delete;

  // Passes each PrepareForSleep on to `onSleep`, after the resume's `onWake` when it resumes.
  // Call before start().
  void setOnSleep(OnSleep onSleep) { onSleep_ = std::move(onSleep); }

  // Starts both sources. Without the system bus or logind it logs "couldn't register for wake
  // notifications; relying on the timer" under `power` and keeps the clock check alone.
  // Returns whether logind's signal is being followed.
  bool start();

  // Looks at the suspended time now and calls `onWake` if it grew by a resume; otherwise takes
  // the wakeup counts as they stand before a sleep.
  void check();

  static std::int64_t systemSuspendedMillis();

  // logind's PrepareForSleep: takes the counts or notices the resume, then tells `onSleep`.
  void prepareForSleep(bool goingToSleep);

 private:
  struct Bus;
  void scheduleCheck();
  void waitForBus();

  asio::io_context& io_;
  AgentLog& log_;
  OnWake onWake_;
  OnSleep onSleep_;
  SuspendedClock suspended_;
  WakeupSources sources_;
  std::int64_t lastSuspended_;
  WakeupCounts counts_;
  asio::steady_timer timer_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace torvo
