/*
 * Detects resumes from suspend in two ways: a repeating timer that watches the suspended clock,
 * and logind's PrepareForSleep signal read from an sd-bus connection whose descriptor asio waits
 * on. Both paths go through check(). check() refreshes the wakeup counts every time, but fires
 * onWake only when suspended time grew by at least minimumSuspendMillis since the last reported
 * resume. The bus callback reaches the object through its userdata pointer, and the timer and
 * descriptor handlers capture `this`.
 */
#include "platform/linux/wake_notifications.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <ctime>
#include <utility>

namespace torvo {

// The system-bus connection that follows PrepareForSleep, watched through its descriptor.
struct WakeNotifications::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  asio::posix::stream_descriptor descriptor;

  explicit Bus(asio::io_context& io) : descriptor(io) {}
  ~Bus() {
    // Releasing instead of closing keeps asio from closing the descriptor that
    // sd_bus_flush_close_unref closes next.
    if (descriptor.is_open()) descriptor.release();  // sd-bus owns the descriptor
    // The slot, and with it the signal match, is dropped before the connection it belongs to.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

namespace {

// PrepareForSleep(true): the machine is about to sleep, and the counts are taken once more;
// PrepareForSleep(false): it has just resumed.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int goingToSleep = 0;
  // A signal whose boolean can't be read is ignored.
  if (sd_bus_message_read(message, "b", &goingToSleep) >= 0) {
    static_cast<WakeNotifications*>(userdata)->prepareForSleep(goingToSleep != 0);
  }
  return 0;
}

std::int64_t millis(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // For example, tv_sec 12 and tv_nsec 345678901 give 12345 ms; anything below a millisecond is
  // dropped.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::int64_t WakeNotifications::systemSuspendedMillis() {
  // CLOCK_BOOTTIME advances during suspend and CLOCK_MONOTONIC does not, so the difference is the
  // total time suspended since boot. For example, 100000 minus 40000 gives 60000 ms.
  return millis(CLOCK_BOOTTIME) - millis(CLOCK_MONOTONIC);
}

// The suspended time and the counts are taken here as a baseline, so the first check doesn't
// report everything suspended since boot as a resume.
WakeNotifications::WakeNotifications(asio::io_context& io, AgentLog& log, OnWake onWake,
                                     SuspendedClock suspended, WakeupSources sources)
    : io_(io),
      log_(log),
      onWake_(std::move(onWake)),
      suspended_(std::move(suspended)),
      sources_(std::move(sources)),
      lastSuspended_(suspended_()),
      counts_(sources_.read()),
      timer_(io) {}

WakeNotifications::~WakeNotifications() = default;

bool WakeNotifications::start() {
  // The timer is armed before the bus is tried, so the clock check runs even when start() returns
  // false.
  scheduleCheck();

  auto bus = std::make_unique<Bus>(io_);
  bool ok = sd_bus_open_system(&bus->bus) >= 0 &&
            sd_bus_match_signal(bus->bus, &bus->slot, "org.freedesktop.login1",
                                "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", onPrepareForSleep, this) >= 0;
  if (ok) {
    const int fd = sd_bus_get_fd(bus->bus);
    ok = fd >= 0;
    if (ok) bus->descriptor.assign(fd);
  }
  // On failure `bus` is destroyed at scope exit, which closes any connection already opened.
  if (!ok) {
    log_.error(AgentLog::Category::power, "couldn't register for wake notifications; relying on the timer");
    return false;
  }
  // bus_ must be set before waitForBus, which dereferences it and whose handler checks it.
  bus_ = std::move(bus);
  waitForBus();
  return true;
}

void WakeNotifications::check() {
  const std::int64_t now = suspended_();
  WakeupCounts counts = sources_.read();
  // The counts are replaced on every look, so at a resume `before` holds the last counts taken
  // before the sleep.
  const WakeupCounts before = std::exchange(counts_, std::move(counts));
  // The baseline doesn't move on short growth. For example, from 5000 to 5999 returns early, and a
  // later reading of 6000 then counts as a resume.
  if (now - lastSuspended_ < minimumSuspendMillis) return;
  // Updated before onWake, so another path noticing the same resume sees no growth.
  lastSuspended_ = now;
  onWake_(sources_.compare(before, counts_));
}

void WakeNotifications::prepareForSleep(bool goingToSleep) {
  // Running check first puts the resume's onWake ahead of onSleep(false), and stores fresh counts
  // before a sleep.
  check();
  if (onSleep_) onSleep_(goingToSleep);
}

void WakeNotifications::scheduleCheck() {
  timer_.expires_after(checkEvery);
  timer_.async_wait([this](const std::error_code& error) {
    // An error (such as cancellation) stops the loop without rescheduling.
    if (error) return;
    check();
    scheduleCheck();
  });
}

void WakeNotifications::waitForBus() {
  bus_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                              [this](const std::error_code& error) {
                                if (error || !bus_) return;
                                // sd_bus_process handles one message per call, so the loop drains
                                // everything queued and stops on 0 or an error.
                                while (sd_bus_process(bus_->bus, nullptr) > 0) {
                                }
                                // Each async_wait fires once, so it is armed again after every
                                // batch.
                                waitForBus();
                              });
}

}  // namespace torvo
