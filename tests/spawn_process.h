// Starting a program for the process tests: one fork and exec, with the child's standard streams
// set to the descriptors the caller gives, the environment the caller gives, and, when asked, the
// child dropped to an unprivileged user first (which needs root). A child that cannot take its
// streams or drop its privileges never runs the program: `spawnProcess` throws and says which
// step failed. The caller waits for the child. Any thread; the child runs only async-signal-safe
// code between fork and exec.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvo::test {

// An open file descriptor, closed when the value goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Both ends of a pipe, close-on-exec. Throws std::runtime_error when none can be made.
struct Pipe {
  Fd read;
  Fd write;
};
Pipe makePipe();

struct RunAs {
  uid_t uid;
  gid_t gid;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's standard input, output and error; -1 is /dev/null. The caller keeps its copies.
  int in = -1;
  int out = -1;
  int err = -1;
  // The child's whole environment ("NAME=value"); nothing: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Supplementary groups cleared, then the group, then the user (in that order).
  std::optional<RunAs> as;
};

// The child's process id. Throws std::runtime_error when the child cannot be started or cannot
// take its streams or credentials; an exec that fails ends the child with status 127.
pid_t spawnProcess(const SpawnOptions& options);

// This process's environment with `extra` ("NAME=value") after it.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

}  // namespace torvo::test
