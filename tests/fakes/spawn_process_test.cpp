// spawnProcess: the child's streams, environment and user are the ones asked for, and a child
// that cannot take them never runs the program.
#include "tests/spawn_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace torvo::test {
namespace {

std::string readAll(Fd& fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  fd.reset();
  return out;
}

int waitFor(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SpawnProcess, StreamsGoWhereTheCallerSays) {
  Pipe in = makePipe();
  Pipe out = makePipe();
  Pipe err = makePipe();
  const pid_t pid = spawnProcess({.argv = {"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"},
                                  .in = in.read.get(),
                                  .out = out.write.get(),
                                  .err = err.write.get()});
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ASSERT_EQ(::write(in.write.get(), "hello\n", 6), 6);
  in.write.reset();
  EXPECT_EQ(readAll(out.read), "got hello\n");
  EXPECT_EQ(readAll(err.read), "oops\n");
  EXPECT_EQ(waitFor(pid), 3);
}

// A stream left unset is /dev/null, and no close-on-exec descriptor reaches the program: only
// the ones this process itself passes on to every program it runs (spawnProcess returns once the
// program runs, so its descriptors are final).
TEST(SpawnProcess, UnsetStreamsAreDevNullAndNothingElseLeaks) {
  Pipe err = makePipe();
  const Fd stray(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(stray.get(), 0);
  const pid_t pid = spawnProcess({.argv = {"/bin/sleep", "30"}, .err = err.write.get()});
  std::map<int, std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path()).string();
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(waitFor(pid), 128 + SIGKILL);

  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_EQ(open[1], "/dev/null");
  EXPECT_EQ(open[2], std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(err.write.get())));
  EXPECT_EQ(open.count(stray.get()), 0u);
  for (const auto& [fd, target] : open) {
    if (fd > 2) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << fd << " " << target << " is not ours to pass on";
    }
  }
}

TEST(SpawnProcess, TheEnvironmentIsInheritedOrReplacedWhole) {
  ASSERT_EQ(::setenv("TORVO_SPAWN_TEST", "inherited", 1), 0);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> environment;
    std::string printed;
  };
  const Case cases[] = {
      {"inherited", std::nullopt, "inherited|"},
      {"with an extra", environmentWith({"EXTRA=yes"}), "inherited|yes"},
      {"replaced", std::vector<std::string>{"EXTRA=only"}, "|only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out = makePipe();
    const pid_t pid = spawnProcess({.argv = {"/bin/sh", "-c", "printf '%s|%s' \"$TORVO_SPAWN_TEST\" \"$EXTRA\""},
                                    .out = out.write.get(),
                                    .environment = c.environment});
    out.write.reset();
    EXPECT_EQ(readAll(out.read), c.printed);
    EXPECT_EQ(waitFor(pid), 0);
  }
  ::unsetenv("TORVO_SPAWN_TEST");
}

TEST(SpawnProcess, DropsToTheUserItIsGiven) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  Pipe out = makePipe();
  const pid_t pid = spawnProcess({.argv = {"/bin/sh", "-c", "id -u; id -g; id -G"},
                                  .out = out.write.get(),
                                  .as = RunAs{nobodyUID, nobodyGID}});
  out.write.reset();
  EXPECT_EQ(readAll(out.read), "65534\n65534\n65534\n");  // no supplementary group of root's left
  EXPECT_EQ(waitFor(pid), 0);
}

// A child that cannot set up what it was asked for says which step failed instead of running
// the program with the wrong streams or as the wrong user.
TEST(SpawnProcess, AFailedStepThrowsAndTheProgramNeverRuns) {
  const TempDir dir;
  const std::string marker = (dir / "ran").string();
  const std::vector<std::string> argv = {"/bin/sh", "-c", "touch " + marker};

  std::string badStream;
  try {
    spawnProcess({.argv = argv, .out = 1000});
  } catch (const std::runtime_error& error) {
    badStream = error.what();
  }
  EXPECT_NE(badStream.find("dup2 of standard output failed"), std::string::npos) << badStream;

  // Without privileges (as root: a thread whose effective user is not root), the drop fails.
  std::string badDrop;
  std::thread([&] {
    if (::geteuid() == 0) {
      ASSERT_EQ(::syscall(SYS_setresuid, -1, nobodyUID, -1), 0);
    }
    try {
      spawnProcess({.argv = argv, .as = RunAs{nobodyUID + 1, nobodyGID}});
    } catch (const std::runtime_error& error) {
      badDrop = error.what();
    }
  }).join();
  EXPECT_NE(badDrop.find("setgroups failed"), std::string::npos) << badDrop;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnProcess, AProgramThatCannotBeRunEndsWith127) {
  const pid_t pid = spawnProcess({.argv = {"/nonexistent/torvo-program"}});
  EXPECT_EQ(waitFor(pid), 127);
}

}  // namespace
}  // namespace torvo::test
