/*
 * Implements the shared test helpers. TempDir creates a uniquely named folder with mkdtemp and
 * removes the whole tree afterwards, ignoring errors. RecordingLog appends each line under a
 * mutex, so log calls from several threads and readers copying the list do not race. run starts a
 * program with its output and error streams on two pipes, drains both until each closes, and then
 * reaps the child.
 */
#include "tests/test_support.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>


namespace torvo::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "torvo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the created folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing, for example when the folder is
  // already gone.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void RecordingLog::info(Category category, std::string_view message) {
  std::lock_guard guard(mutex_);
  lines_.push_back({"info", category, std::string(message)});
}

void RecordingLog::error(Category category, std::string_view message) {
  std::lock_guard guard(mutex_);
  lines_.push_back({"error", category, std::string(message)});
}

void RecordingLog::debug(Category category, std::string_view message) {
  std::lock_guard guard(mutex_);
  lines_.push_back({"debug", category, std::string(message)});
}

std::vector<RecordingLog::Line> RecordingLog::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

// Only level and message are compared; the category is ignored.
bool RecordingLog::has(const std::string& level, const std::string& message) const {
  std::lock_guard guard(mutex_);
  for (const auto& line : lines_) {
    if (line.level == level && line.message == message) return true;
  }
  return false;
}

std::optional<RunAs> withNobodyGroup(std::optional<uid_t> user) {
  if (!user) return std::nullopt;
  return RunAs{*user, nobodyGID};
}

ProcessResult run(const std::vector<std::string>& argv, std::optional<uid_t> asUser,
                  const std::vector<std::string>& extraEnv) {
  Pipe outPipe = makePipe();
  Pipe errPipe = makePipe();
  const pid_t pid = spawnProcess(
      {.argv = argv,
       .out = outPipe.write.get(),
       .err = errPipe.write.get(),
       .environment = environmentWith(extraEnv),
       .as = withNobodyGroup(asUser)});
  // The parent's write ends must close, otherwise the reads below would never see end of file
  // while the parent itself still holds a writer.
  outPipe.write.reset();
  errPipe.write.reset();

  ProcessResult result;
  Fd* ends[2] = {&outPipe.read, &errPipe.read};
  std::string* sinks[2] = {&result.out, &result.err};
  // Both pipes are drained in one poll loop, so a child that fills one pipe cannot stall while the
  // parent waits on the other.
  pollfd fds[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // A poll error other than EINTR leaves the loop, and the child is still reaped below.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hung-up pipe reads 0 bytes and is marked closed; an fd of -1 makes poll skip that entry
      // from then on.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ends[i]->reset();
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Same encoding as Spawned::stop: the exit code, or 128 plus the terminating signal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::filesystem::path program(const std::string& name) {
  return std::filesystem::path(TORVO_BIN_DIR) / name;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace torvo::test
