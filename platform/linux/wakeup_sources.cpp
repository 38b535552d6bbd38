#include "platform/linux/wakeup_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace torvo {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute's text, or nothing when it cannot be read or is longer than `limit` bytes.
std::optional<std::string> readAttribute(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  bool failed = false;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || used > limit) return std::nullopt;
  text.resize(used);
  return text;
}

// The attribute without the line feed the kernel ends it with.
std::optional<std::string> readLine(const fs::path& path, std::size_t limit) {
  auto text = readAttribute(path, limit);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// A count is digits only (the kernel prints an unsigned long); anything else is unreadable.
// from_chars takes no sign, space or base prefix and reports overflow.
std::optional<std::uint64_t> readCount(const fs::path& path) {
  // 20 digits hold any 64-bit count; room for the line feed and a little more.
  const auto text = readLine(path, 32);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The folder names of the sources that belong to a real-time clock's device: each
// /sys/class/rtc/rtcN/device/wakeup/ holds one entry named like the source's folder.
std::set<std::string> clockSources(const fs::path& rtc) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator clock(rtc, error), end; !error && clock != end;
       clock.increment(error)) {
    std::error_code inner;
    for (fs::directory_iterator source(clock->path() / "device" / "wakeup", inner);
         !inner && source != end; source.increment(inner)) {
      names.insert(source->path().filename().string());
    }
  }
  return names;
}

}  // namespace

WakeupSources::WakeupSources() : WakeupSources(Places{}) {}

WakeupSources::WakeupSources(Places places) : places_(std::move(places)) {}

WakeupCounts WakeupSources::read() const {
  WakeupCounts counts;
  std::error_code error;
  // The entries are links to the sources' folders under /sys/devices; opening a file through
  // one follows it, so no stat of the entry is needed.
  for (fs::directory_iterator it(places_.wakeup, error), end; !error && it != end;
       it.increment(error)) {
    if (const auto count = readCount(it->path() / "event_count")) {
      counts.emplace(it->path().filename().string(), *count);
    }
  }
  return counts;
}

WakeEvidence WakeupSources::compare(const WakeupCounts& before, const WakeupCounts& after) const {
  WakeEvidence evidence;
  std::optional<std::set<std::string>> clocks;  // looked up once something grew
  for (const auto& [folder, count] : after) {
    const auto earlier = before.find(folder);
    if (earlier == before.end() || count <= earlier->second) continue;
    // Source names are device names; a page is the most sysfs ever prints.
    const std::string name = readLine(places_.wakeup / folder / "name", 4096).value_or(folder);
    if (!clocks) clocks = clockSources(places_.rtc);
    if (clocks->contains(folder) || name.starts_with("alarmtimer")) evidence.clock = true;
    evidence.grown.push_back(name);
  }
  return evidence;
}

}  // namespace torvo
