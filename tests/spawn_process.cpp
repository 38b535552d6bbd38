#include "tests/spawn_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace torvo::test {

namespace {

// The steps of the child before exec, in the order it takes them; a failed one is reported to
// the parent by its index and errno.
constexpr std::array<const char*, 6> steps = {"dup2 of standard input", "dup2 of standard output",
                                              "dup2 of standard error", "setgroups", "setgid",
                                              "setuid"};

struct ChildFailure {
  int step;
  int error;
};

// Pointers into `strings` with a null pointer at the end, as execve takes them.
std::vector<char*> nullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void failChild(int report, int step) {
  const ChildFailure failure{step, errno};
  (void)!::write(report, &failure, sizeof failure);
  ::_exit(126);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeChild(const std::array<int, 3>& streams, const std::optional<RunAs>& as,
                              char* const* argv, char* const* envp, int report) {
  for (int target = 0; target < 3; ++target) {
    // dup2 onto itself keeps close-on-exec, so a descriptor already in place only loses it.
    const bool ok = streams[target] == target ? ::fcntl(target, F_SETFD, 0) == 0
                                              : ::dup2(streams[target], target) == target;
    if (!ok) failChild(report, target);
  }
  if (as) {
    if (::setgroups(0, nullptr) != 0) failChild(report, 3);
    if (::setgid(as->gid) != 0) failChild(report, 4);
    if (::setuid(as->uid) != 0) failChild(report, 5);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  return {Fd(ends[0]), Fd(ends[1])};
}

pid_t spawnProcess(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("spawnProcess needs a program");
  const auto environment = options.environment ? *options.environment : environmentWith({});
  auto argv = nullTerminated(options.argv);
  auto envp = nullTerminated(environment);

  Fd devnull;
  if (options.in < 0 || options.out < 0 || options.err < 0) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull.get() < 0) throw std::runtime_error("cannot open /dev/null");
  }
  const std::array<int, 3> streams = {options.in < 0 ? devnull.get() : options.in,
                                      options.out < 0 ? devnull.get() : options.out,
                                      options.err < 0 ? devnull.get() : options.err};
  Pipe report = makePipe();

  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(streams, options.as, argv.data(), envp.data(), report.write.get());
  const int forkError = errno;
  report.write.reset();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(forkError));

  // The report pipe closes without a word when exec succeeds (or the child exits after a
  // failed exec); a failure before exec arrives as one record.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + steps.at(failure.step) +
                             " failed: " + std::strerror(failure.error));
  }
  return pid;
}

}  // namespace torvo::test
