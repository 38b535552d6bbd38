#include "agent/before_sleep.h"

#include <algorithm>

namespace torvo {

BeforeSleep::BeforeSleep(asio::any_io_executor executor, Agent& agent, SleepDelay& delay, AgentLog& log)
    : executor_(std::move(executor)), agent_(agent), delay_(delay), log_(log) {}

void BeforeSleep::start() { take(); }

double BeforeSleep::limit(double longestDelay) {
  return longestDelay - std::min(1.0, longestDelay / 5);
}

void BeforeSleep::onPrepareForSleep(bool goingToSleep) {
  if (!goingToSleep) {
    if (preparing_) {
      resumedMeanwhile_ = true;
    } else {
      take();
    }
    return;
  }
  if (preparing_) return;
  preparing_ = true;
  asio::co_spawn(executor_, prepare(), asio::detached);
}

asio::awaitable<void> BeforeSleep::prepare() {
  try {
    auto preparing = agent_.prepareForSleep(limit_);
    co_await std::move(preparing);
  } catch (...) {
    // Whatever happened, the lock is given up: the sleep must not wait for the whole delay.
  }
  delay_.release();
  preparing_ = false;
  if (resumedMeanwhile_) {
    resumedMeanwhile_ = false;
    take();
  }
}

void BeforeSleep::take() {
  limit_ = limit(delay_.longestDelay());
  const auto taken = delay_.take();
  if (taken) {
    lastFailure_.clear();
    return;
  }
  // A failure that repeats at each resume is said once.
  if (taken.error() == lastFailure_) return;
  lastFailure_ = taken.error();
  log_.error(AgentLog::Category::power,
             "couldn't hold a sleep delay lock (" + taken.error() + "); a sleep may come before the phones are told");
}

}  // namespace torvo
