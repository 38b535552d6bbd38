/*
 * Holds a logind delay lock on sleep as a file descriptor. take opens it once, release closes it,
 * and the destructor releases any lock still held.
 */
#include "platform/linux/logind_sleep_delay.h"

#include <unistd.h>

#include <system_error>

#include "platform/linux/power_logind.h"

namespace torvo {

LogindSleepDelay::~LogindSleepDelay() { release(); }

std::expected<void, std::string> LogindSleepDelay::take() {
  // Calling take while a lock is held keeps that lock and succeeds.
  if (fd_ >= 0) return {};
  const auto fd = Logind::inhibit("sleep", "Torvo", "tells the phones before the machine sleeps", "delay");
  if (!fd) return std::unexpected(std::system_category().message(-fd.error()));
  fd_ = *fd;
  return {};
}

void LogindSleepDelay::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  // -1 marks that no lock is held, so a second release or the destructor does nothing.
  fd_ = -1;
}

double LogindSleepDelay::longestDelay() {
  const auto micros = Logind::inhibitDelayMaxMicros();
  // An unreadable or zero maximum falls back to defaultDelay. Otherwise microseconds are converted
  // to seconds, so 5,000,000 gives 5.0.
  if (!micros || *micros == 0) return defaultDelay;
  return static_cast<double>(*micros) / 1e6;
}

}  // namespace torvo
