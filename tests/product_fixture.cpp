/*
 * Sets up an end-to-end test environment: each test gets a scratch folder holding copies of four
 * built programs, a relay on a loopback port, and an agent in simulate mode pointed at that relay.
 * When the tests run as root, both processes drop to the nobody user. Spawned owns one background
 * process whose standard output is on a pipe; waitFor keeps reading that pipe into a buffer and
 * searches only past the previous match, so each call finds the next occurrence. ctl and phone run
 * the command-line programs to completion through run, with TZ=UTC. SetUp must start the relay
 * before the agent, because the agent's arguments include the URL the relay prints.
 */
#include "tests/product_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace torvo::test {

namespace fs = std::filesystem;

// A process still running when the Spawned goes away is killed and reaped, so a failing test
// leaves no child behind.
Spawned::~Spawned() {
  if (pid_ > 0) stop(SIGKILL);
}

void Spawned::start(const std::vector<std::string>& argv, std::optional<uid_t> asUser,
                    const fs::path& errFile) {
  // The parent keeps the read end. The write end becomes the child's standard output, and the
  // parent's copy closes when `output` leaves scope, so reads see end of file once the child
  // exits.
  Pipe output = makePipe();
  // Opened by this process, so as the test's user, before the child drops its privileges.
  const Fd err(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (err.get() < 0) throw std::runtime_error("cannot open " + errFile.string());
  pid_ = spawnProcess({.argv = argv,
                       .out = output.write.get(),
                       .err = err.get(),
                       .as = withNobodyGroup(asUser)});
  // From here on, out_ owns the read end; stop and waitFor close it themselves.
  out_ = output.read.release();
}

// Example: with output "a\nb\n", two calls of waitFor("\n") match at offsets 1 and then 3, because
// matched_ moves past each match.
bool Spawned::waitFor(const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (const auto found = output_.find(text, matched_); found != std::string::npos) {
      matched_ = found + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as expired. Once the pipe has closed, no more output can
    // come, so the wait fails at once instead of sleeping until the deadline.
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    // A poll that times out or is interrupted loops back, where the deadline check ends the wait.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    // End of file or a read error closes the pipe. The next pass returns false unless the text is
    // already in output_.
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
    } else {
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

// Returns -1 without sending a signal when no process is running. Otherwise the result is the exit
// code, or 128 plus the signal number: a child ended by SIGTERM gives 143.
int Spawned::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ProductTest::isRoot() { return ::getuid() == 0; }

std::optional<uid_t> ProductTest::user() const {
  // Under root, the programs run as nobody; otherwise they run as the test's own user.
  return isRoot() ? std::optional<uid_t>(nobodyUID) : std::nullopt;
}

void ProductTest::SetUp() {
  ::chmod(dir_.path().c_str(), 0755);
  for (const char* name : {"torvo-agent", "torvo-relay", "torvo-ctl", "torvo-phone"}) {
    fs::copy_file(program(name), dir_ / name);
    ::chmod((dir_ / name).c_str(), 0755);
  }
  home_ = dir_ / "home";
  // The home and phone folders are private, and under root they are handed to nobody so the
  // dropped programs can write there.
  for (const auto& folder : {home_, dir_ / "phone"}) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    if (isRoot()) {
      ASSERT_EQ(::chown(folder.c_str(), nobodyUID, nobodyGID), 0);
    }
  }
  startRelay();
  startAgent();
}

void ProductTest::TearDown() {
  // The agent is stopped only if it is still running, and it must exit with 0 on SIGTERM; its log
  // is printed otherwise. The relay's exit status is not checked.
  if (agent_.pid() > 0) {
    EXPECT_EQ(stopAgent(), 0) << agentLog();
  }
  relay_.stop(SIGTERM);
}

void ProductTest::startRelay() {
  relay_.start({(dir_ / "torvo-relay").string(), "--listen", "127.0.0.1:0"}, user(),
               dir_ / "relay.err");
  ASSERT_TRUE(relay_.waitFor("listening on http://", 10)) << readFile(dir_ / "relay.err");
  const auto& out = relay_.output();
  const auto start = out.find("http://");
  relayURL_ = out.substr(start, out.find('\n', start) - start);
}

void ProductTest::startAgent() {
  // A stale socket is removed first, so the existence check below proves that this agent created
  // the socket.
  fs::remove(home_ / "agent.sock");
  agent_.start({(dir_ / "torvo-agent").string(), "--simulate", "--home", home_.string(),
                "--relay", relayURL_, "--poll-seconds", "2"},
               user(), dir_ / "agent.err");
  // Polls up to 400 × 25 ms, which is 10 seconds, for the agent's socket to appear.
  for (int i = 0; i < 400 && !fs::exists(home_ / "agent.sock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(home_ / "agent.sock")) << readFile(dir_ / "agent.err");
}

int ProductTest::stopAgent() { return agent_.stop(SIGTERM); }

ProcessResult ProductTest::ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(dir_ / "torvo-ctl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, user(), {"TORVO_AGENT_SOCKET=" + (home_ / "agent.sock").string(), "TZ=UTC"});
}

ProcessResult ProductTest::phone(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(dir_ / "torvo-phone").string(), "--state",
                                (dir_ / "phone").string(), "--name", "Test phone",
                                "--timeout", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, user(), {"TZ=UTC"});
}

nlohmann::json ProductTest::status() {
  const auto result = ctl({"status", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  // With exceptions turned off, output that is not JSON gives a discarded value instead of a
  // throw.
  return nlohmann::json::parse(result.out, nullptr, false);
}

// Cuts the pairing link from ctl's output, up to the first space or newline, and hands it to the
// phone program, which must report "state: asleep". Returns a default Pairing when no link is
// found or it cannot be parsed.
Pairing ProductTest::pairPhone() {
  const auto code = ctl({"pair"});
  EXPECT_EQ(code.status, 0) << code.err;
  const auto start = code.out.find("torvo://pair?");
  EXPECT_NE(start, std::string::npos) << code.out;
  if (start == std::string::npos) return {};
  const auto link = code.out.substr(start, code.out.find_first_of(" \n", start) - start);
  const auto paired = phone({"pair", link});
  EXPECT_EQ(paired.status, 0) << paired.out << paired.err << agentLog();
  EXPECT_NE(paired.out.find("state: asleep"), std::string::npos) << paired.out;
  return Pairing::fromString(link).value_or(Pairing{});
}

std::string ProductTest::agentLog() const { return readFile(home_ / "logs" / "agent.log"); }

}  // namespace torvo::test
