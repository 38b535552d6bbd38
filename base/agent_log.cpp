/*
 * Implements AgentLog: info and error pass through line(), which folds repeats of the same level,
 * category and text into a count under burstLock_. Each line that is written goes to the journal
 * and to writeLine, which stamps it, echoes it to standard error when asked and appends it to the
 * file under lock_. Debug lines go to the journal alone. The file is opened anew for each line,
 * and it is rotated by renaming just before a line would take it past maxBytes.
 */
#include "base/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

#include <cstdio>
#include <ctime>

#include "base/display_text.h"
#include "base/product.h"

namespace torvo {
namespace {

// The journal stands in for the platform's unified log: the subsystem and category travel
// as fields of their own. Where no journal runs the call fails and nothing happens.
void toJournal(int priority, AgentLog::Category category, std::string_view message) {
  // A string_view need not end with a NUL, so each view is passed with an explicit length through
  // %.*s. The category goes through a std::string for c_str, and the trailing nullptr ends the
  // field list.
  sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(),
                  "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=torvo-agent",
                  "TORVO_SUBSYSTEM=%.*s", static_cast<int>(Product::logSubsystem.size()),
                  Product::logSubsystem.data(), "TORVO_CATEGORY=%s",
                  std::string(AgentLog::categoryText(category)).c_str(), nullptr);
}

// "yyyy-MM-dd HH:mm:ss" in the system's current time zone, 24-hour clock.
std::string stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  // strftime returns 0 when the text does not fit, which gives an empty stamp; a four-digit year
  // makes 19 characters, well within 32.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

AgentLog::AgentLog(std::optional<std::filesystem::path> file, bool echo, Clock clock)
    : file_(std::move(file)), echo_(echo), clock_(std::move(clock)) {}

std::string_view AgentLog::categoryText(Category category) {
  switch (category) {
    case Category::agent: return "agent";
    case Category::relay: return "relay";
    case Category::power: return "power";
    case Category::app: return "app";
  }
  // Reached only for a value outside the four enumerators.
  return "agent";
}

void AgentLog::info(Category category, std::string_view message) { line(LOG_INFO, category, "", message); }

void AgentLog::error(Category category, std::string_view message) {
  line(LOG_ERR, category, "error: ", message);
}

void AgentLog::line(int priority, Category category, std::string_view prefix, std::string_view message) {
  // The key joins level, category and text, e.g. "6 relay poll failed" for an info line, so the
  // same text logged as info and as error makes two bursts; the prefix is left out because the
  // level already fixes it.
  std::string key = std::to_string(priority) + " " + std::string(categoryText(category)) + " ";
  key += message;
  std::optional<Burst> ended;
  bool write = true;
  {
    std::lock_guard guard(burstLock_);
    const auto now = clock_();
    // A repeat must come strictly within burstGap of the previous line: lines exactly 10 s apart
    // each start a burst of their own.
    if (key == burst_.key && now - burst_.last < burstGap) {
      burst_.last = now;
      ++burst_.repeats;
      write = false;
      // Each minute of a running burst hands out its count and restarts the count. With one repeat
      // a second from t=1, the line at t=61 brings repeats to 60 and now-since to 60, so "repeated
      // 60 times" is written and counting starts again from 0.
      if (now - burst_.since >= burstReport) {
        ended = burst_;
        burst_.repeats = 0;
        burst_.since = now;
      }
    } else {
      // A different line ends the burst, and the count is said only if the burst had repeats; the
      // new line then becomes the first of a new burst and is written normally.
      if (burst_.repeats > 0) ended = burst_;
      burst_ = Burst{std::move(key), priority, category, std::string(prefix), 0, now, now};
    }
  }
  // The count is written outside burstLock_, with the ended burst's own level, category and
  // prefix, and before the new line so it follows the lines it counts.
  if (ended) {
    const std::string count = "last line repeated " + std::to_string(ended->repeats) +
                              (ended->repeats == 1 ? " time" : " times");
    toJournal(ended->priority, ended->category, count);
    writeLine(ended->category, ended->prefix, count);
  }
  if (!write) return;
  toJournal(priority, category, message);
  writeLine(category, prefix, message);
}

// Debug lines skip the burst folding, the file and the echo.
void AgentLog::debug(Category category, std::string_view message) {
  toJournal(LOG_DEBUG, category, message);
}

std::string AgentLog::device(std::string_view kid, const std::optional<std::string>& name) {
  // The name is taken as DisplayText::clean returns it, kept within maxName; a missing name counts
  // as empty.
  const std::string cleaned = DisplayText::clean(name.value_or(""), maxName, "");
  if (cleaned.empty()) return std::string(kid);
  return cleaned + " (" + std::string(kid) + ")";
}

void AgentLog::writeLine(Category category, std::string_view prefix, std::string_view message) {
  // A NUL inside the message ends the text written; the line still ends with its line feed
  // so that the next line starts on a line of its own.
  const std::size_t nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);

  std::string line = stamp();
  line += " [";
  line += categoryText(category);
  line += "] ";
  line += prefix;
  line += message;
  line += '\n';

  // The line is flushed at once so echoed lines appear even if stderr is buffered.
  if (echo_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (file_) appendToFile(line);
}

void AgentLog::appendToFile(const std::string& line) {
  std::lock_guard guard(lock_);
  struct stat st {};
  if (::stat(file_->c_str(), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) + line.size() > maxBytes) {
    rotate();
  }
  // The file is opened anew for each line, so a rotated or deleted file is simply recreated.
  // O_NOFOLLOW refuses a symlink in the file's place, and O_APPEND keeps each write at the end.
  // Any failure loses only the file's copy of the line.
  const int fd = ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void AgentLog::rotate() {
  const std::string path = file_->string();
  // With keep 3 the loop runs for i = 2 and then 1: it unlinks agent.log.2, renames .1 to .2, then
  // renames agent.log to .1, which leaves at most three files. A missing source simply makes its
  // rename fail.
  for (int i = keep - 1; i >= 1; --i) {
    const std::string older = path + "." + std::to_string(i);
    if (i == keep - 1) {
      ::unlink(older.c_str());
    }
    const std::string source = i == 1 ? path : path + "." + std::to_string(i - 1);
    ::rename(source.c_str(), older.c_str());
  }
}

}  // namespace torvo
