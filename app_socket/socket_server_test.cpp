/*
 * Exercises SocketServer end to end from the client side. A fixture runs the server on its own
 * io_context thread with a handler that counts requests and a clock the tests set by hand. Clients
 * connect through AgentClient or raw sockets, so the tests see only the bytes and log lines the
 * server produces. The tests cover the request bounds, the socket file's life, frame limits and
 * deadlines, peer refusals and how often they are logged, and the order of the user and program
 * checks. Tests marked for root fork children that switch to the nobody user.
 */
#include "app_socket/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app_socket/agent_client.h"
#include "app_socket/socket_io.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Must match the server's text exactly, since the tests look the line up in the recorded log.
const std::string kMalformed = "dropped a malformed local request";

// Builds a frame header: four bytes, most significant first, so header(65536) gives 0x00 0x01 0x00
// 0x00 and header(9) gives three zeros then 0x09.
std::string header(std::uint32_t size) {
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
          static_cast<char>(size >> 8), static_cast<char>(size)};
}

AppResponse ok() { return AppResponse{AppResponses::Ok{}}; }
// The same response serve builds when isBadRequest is true, so equality shows the handler was
// skipped.
AppResponse badRequest() { return AppResponse{AppResponses::Refused{"Bad request"}}; }

// A server on its own io_context thread whose handler counts requests and answers "ok".
class SocketServerTest : public ::testing::Test {
 protected:
  // Lets the children that run as another user in the root-only tests reach the socket under this
  // folder.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }

  // stop is posted because the server may only be touched on its io_context thread; server_ is
  // destroyed only after the thread has joined, so its destructor runs with no other thread
  // touching it.
  void TearDown() override {
    if (thread_.joinable()) {
      asio::post(io_, [this] { server_->stop(); });
      work_.reset();
      io_.stop();
      thread_.join();
    }
    server_.reset();
  }

  // The "run" folder does not exist beforehand: start must create it.
  std::filesystem::path socketPath() const { return dir_ / "run/agent.sock"; }

  // By default only the test process's own effective user is allowed, so send from this process
  // passes the peer checks.
  void startServer(PeerPolicy policy = {.uid = PeerPolicy::Exactly{::geteuid()}},
                   PeerPolicy::ConsoleLookup console = consoleUID) {
    // The handler counts calls, so tests can prove that refused or bad requests never reached it;
    // the clock reads now_, so a test moves the server's time by assigning to it.
    server_ = std::make_unique<SocketServer>(
        io_.get_executor(), socketPath(), std::move(policy), log_,
        [this](AppRequest) -> asio::awaitable<AppResponse> {
          ++handled_;
          co_return ok();
        },
        std::move(console), [this] { return now_.load(); });
    // Called before the io thread exists, so nothing runs on the server concurrently with start.
    server_->start(0666);
    thread_ = std::thread([this] { io_.run(); });
  }

  AgentClient::Result send(const AppRequest& request) {
    return AgentClient::blockingSend(request, socketPath(), 10);
  }

  // Connects, writes `bytes` and reads until the server closes; returns what arrived.
  // Unless `keepOpen`, the client's sending side is shut after the bytes.
  std::string exchangeRaw(const std::string& bytes, bool keepOpen = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = IO::sockaddr(socketPath().string());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    if (!bytes.empty()) {
      EXPECT_TRUE(IO::writeAll(fd, bytes));
      // Shutting the sending side gives the server end of file at once, so a short frame fails as
      // truncated instead of waiting out the 5-second deadline.
      if (!keepOpen) ::shutdown(fd, SHUT_WR);
    }
    std::string received;
    char buffer[4096];
    pollfd ready{.fd = fd, .events = POLLIN};
    // Stops when 15 seconds pass with nothing readable or when read returns 0 because the server
    // closed the connection.
    while (::poll(&ready, 1, 15'000) == 1) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
  }

  // The server logs on its own thread, so this polls for up to 5 seconds in 10 ms steps.
  bool waitForLog(const std::string& message) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (log_.has("info", message)) return true;
    }
    return false;
  }

  test::TempDir dir_;
  test::RecordingLog log_;
  asio::io_context io_;
  // Keeps io_.run from returning while the server is idle; TearDown resets it to let the thread
  // end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::unique_ptr<SocketServer> server_;
  std::thread thread_;
  std::atomic<int> handled_{0};
  // Only differences between readings matter to the refusal lines, so the starting value is
  // arbitrary.
  std::atomic<std::int64_t> now_{1'000};  // the server's clock, in seconds
};

// The cases sit on the edges of isBadRequest: WakeNow 1000 and -1000 pass while 1001 and -1001
// fail, SetCheckIn 100000 passes while 100001 fails; the key cases follow Envelope::isValidKeyID's
// answers.
TEST_F(SocketServerTest, AnswersRequestsWithinBoundsAndRefusesTheRest) {
  startServer();
  struct Case {
    AppRequest request;
    AppResponse response;
  };
  const Case cases[] = {
      {{AppRequests::GetStatus{}}, ok()},
      {{AppRequests::WakeNow{1000}}, ok()},
      {{AppRequests::WakeNow{-1000}}, ok()},
      {{AppRequests::WakeNow{1001}}, badRequest()},
      {{AppRequests::WakeNow{-1001}}, badRequest()},
      {{AppRequests::SetCheckIn{100000}}, ok()},
      {{AppRequests::SetCheckIn{100001}}, badRequest()},
      {{AppRequests::SetCheckIn{-100001}}, badRequest()},
      {{AppRequests::RemoveDevice{"abcdefghi0"}}, ok()},
      {{AppRequests::RemoveDevice{""}}, badRequest()},
      {{AppRequests::CancelPairing{"ABCDEFGHI0"}}, badRequest()},
      {{AppRequests::CancelPairing{"abcdefghi01"}}, badRequest()},
  };
  int expectedHandled = 0;
  for (const auto& c : cases) {
    // Only accepted requests reach the handler, so only they add to the expected count.
    if (c.response == ok()) ++expectedHandled;
    const auto result = send(c.request);
    ASSERT_TRUE(result) << AgentClient::describe(result.error());
    EXPECT_EQ(*result, c.response) << c.request.toJSON().dump();
  }
  EXPECT_EQ(handled_.load(), expectedHandled);
  EXPECT_FALSE(log_.has("info", kMalformed));
}

TEST_F(SocketServerTest, CreatesTheSocketWithTheGivenModeAndRemovesItOnStop) {
  startServer();
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  std::promise<void> stopped;
  // Waiting on the promise ensures stop, and its unlink, has run before the file is checked.
  asio::post(io_, [&] {
    server_->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  // With the file gone, the client's connect fails with ENOENT.
  EXPECT_EQ(send({AppRequests::GetStatus{}}), std::unexpected(AgentClient::Error(FrameError::connect(ENOENT))));
}

// The JSON is padded so its length is exactly Frame::maxBytes: the 2 leaves room for the closing
// quote and brace, and header(65536) announces that length.
TEST_F(SocketServerTest, ReadsAFrameOfTheLargestSize) {
  startServer();
  std::string json = R"({"getStatus":{},"pad":")";
  json += std::string(Frame::maxBytes - json.size() - 2, 'x') + "\"}";
  ASSERT_EQ(json.size(), Frame::maxBytes);
  const std::string reply = exchangeRaw(header(65536) + json);
  // The reply `{"ok":{}}` is 9 bytes, hence header(9).
  EXPECT_EQ(reply, header(9) + R"({"ok":{}})");
}

// Each case must end with no reply in under 4 seconds, under the 5-second deadline, so the frame
// itself was refused rather than timed out; &c - cases + 1 is the case's position, one malformed
// line per case.
TEST_F(SocketServerTest, DropsBrokenFramesWithoutAnswering) {
  startServer();
  struct Case {
    const char* name;
    std::string bytes;
    bool keepOpen = false;
  };
  const Case cases[] = {
      // Kept open: the header alone must be enough to refuse, without waiting for a body.
      {"header above the limit", header(65537), true},
      {"three header bytes", header(5).substr(0, 3)},
      {"body shorter than announced", header(10) + "{}"},
      {"not JSON", header(3) + "{{{"},
      {"empty payload", header(0)},
      {"no case name", header(8) + R"({"x":{}})"},
      {"two case names", header(31) + R"({"getStatus":{},"endWake":{}})"},
      {"hours missing", header(13) + R"({"wakeNow":{}})"},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    EXPECT_EQ(exchangeRaw(c.bytes, c.keepOpen), "") << c.name;
    EXPECT_LT(Clock::now() - started, 4s) << c.name;
    EXPECT_EQ(log_.lines().size(), static_cast<std::size_t>(&c - cases + 1)) << c.name;
  }
  EXPECT_TRUE(waitForLog(kMalformed));
  EXPECT_EQ(handled_.load(), 0);
}

// No bytes are sent and the sending side stays open, so only the server's 5-second deadline ends
// the exchange; 12 seconds stays under exchangeRaw's 15-second poll.
TEST_F(SocketServerTest, DropsASilentClientAfterFiveSeconds) {
  startServer();
  const auto started = Clock::now();
  EXPECT_EQ(exchangeRaw(""), "");
  const auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 12s);
  EXPECT_TRUE(waitForLog(kMalformed));
}

// The silent connection sits in its own serve coroutine, so the accept loop still serves the next
// client well before the silent one's deadline.
TEST_F(SocketServerTest, ServesOthersWhileOneClientIsSilent) {
  startServer();
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto address = IO::sockaddr(socketPath().string());
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  const auto started = Clock::now();
  EXPECT_EQ(send({AppRequests::GetStatus{}}), ok());
  EXPECT_LT(Clock::now() - started, 3s);
  ::close(silent);
}

// The policy demands uid 4242, which the test process does not have, so the server closes without
// writing anything.
TEST_F(SocketServerTest, RejectedPeerGetsNothingAndTheClientSeesPeerRejected) {
  startServer({.uid = PeerPolicy::Exactly{4242}});
  EXPECT_EQ(send({AppRequests::GetStatus{}}),
            std::unexpected(AgentClient::Error(FrameError(FrameError::Kind::peerRejected))));
  EXPECT_TRUE(waitForLog("rejected a local connection (uid " + std::to_string(::geteuid()) +
                         ", pid " + std::to_string(::getpid()) + "): wrong user"));
  EXPECT_EQ(handled_.load(), 0);
}

// A flood of refused connections cannot fill the log: each user's refusals get at most one line
// a minute, the first one in full and later ones as a count of the refusals since that user's
// last line, with the latest one's process and reason. What is counted when the server stops is
// written then.
TEST_F(SocketServerTest, RefusalsOfOneUserAreLoggedOnceAMinuteWithACount) {
  // Trace: at 0 the first refusal is written in full and two are counted; at 59 a third; at 60 a
  // fourth is due and gives count(4); the other is counted, one more at 119, and at 120 count(3)
  // is due; at 300 the only refusal since 120 has counted == 1, so the full form; the two at 301
  // wait for stop.
  startServer({.uid = PeerPolicy::Exactly{4242}});
  const std::string uid = std::to_string(::geteuid());
  const std::string pid = std::to_string(::getpid());
  const std::string full =
      "rejected a local connection (uid " + uid + ", pid " + pid + "): wrong user";
  const auto count = [&](int n) {
    return "rejected " + std::to_string(n) + " local connections since the last line (uid " + uid +
           ", latest pid " + pid + "): wrong user";
  };
  struct Step {
    std::int64_t after;  // seconds since the first refusal
    int refusals;
    std::vector<std::string> lines;  // written by these refusals
  };
  const std::vector<Step> steps = {
      {0, 3, {full}},
      {59, 1, {}},
      {60, 2, {count(4)}},  // three counted, then the one that is due
      {119, 1, {}},
      {120, 1, {count(3)}},
      {300, 1, {full}},  // nothing counted since the last line
      {301, 2, {}},
  };
  const std::int64_t start = now_;
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after);
    now_ = start + step.after;
    for (int i = 0; i < step.refusals; ++i) {
      // The server has decided about the line before it closes the connection.
      ASSERT_EQ(send({AppRequests::GetStatus{}}),
                std::unexpected(AgentClient::Error(FrameError(FrameError::Kind::peerRejected))));
    }
    // Collects only the lines added since the previous step.
    std::vector<std::string> written;
    const auto lines = log_.lines();
    for (std::size_t i = seen; i < lines.size(); ++i) written.push_back(lines[i].message);
    EXPECT_EQ(written, step.lines);
    seen = lines.size();
  }
  std::promise<void> stopped;
  asio::post(io_, [&] {
    server_->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  const auto lines = log_.lines();
  // stop's flush writes the two refusals counted at 301 as one line.
  ASSERT_EQ(lines.size(), seen + 1);
  EXPECT_EQ(lines.back().message, count(2));
  EXPECT_EQ(handled_.load(), 0);
}

// The minute is each user's own: one user's flood does not hide another user's refusal.
TEST_F(SocketServerTest, EachUserHasAMinuteOfItsOwn) {
  // Each user's first refusal is written; the second root, both nobody refusals after the first,
  // and the final root one all fall within the minute, since the clock never moves, so they are
  // only counted and nothing is flushed before the check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  startServer({.uid = PeerPolicy::Exactly{4242}});
  const auto refuseAs = [&](uid_t uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The group is set first, as setuid drops the right to change it; uid 0 keeps root.
      if (uid != 0 && (::setgid(test::nobodyGID) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      const auto result = AgentClient::blockingSend({AppRequests::GetStatus{}}, socketPath(), 10);
      ::_exit(!result ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return "rejected a local connection (uid " + std::to_string(uid) + ", pid " +
           std::to_string(child) + "): wrong user";
  };
  // Returns the full line a first refusal of this child would produce, with its pid.
  const std::string rootLine = refuseAs(0);
  refuseAs(0);
  const std::string nobodyLine = refuseAs(test::nobodyUID);
  refuseAs(test::nobodyUID);
  refuseAs(0);
  std::vector<std::string> written;
  for (const auto& line : log_.lines()) written.push_back(line.message);
  EXPECT_EQ(written, (std::vector<std::string>{rootLine, nobodyLine}));
}

TEST_F(SocketServerTest, ConsoleRuleRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The lookup names root as the console user, so the nobody child is refused and root itself is
  // served.
  startServer({.uid = PeerPolicy::ConsoleUser{}}, [] { return std::optional<std::uint32_t>(0); });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(test::nobodyGID) != 0 || ::setuid(test::nobodyUID) != 0) ::_exit(2);
    const auto result = AgentClient::blockingSend({AppRequests::GetStatus{}}, socketPath(), 10);
    const bool rejected = !result && std::get<FrameError>(result.error()).kind() ==
                                         FrameError::Kind::peerRejected;
    ::_exit(rejected ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(waitForLog("rejected a local connection (uid 65534, pid " + std::to_string(child) +
                         "): not the console user"));
  // The console user itself gets through.
  EXPECT_EQ(send({AppRequests::GetStatus{}}), ok());
}

// The user is checked before the program: another user's peer is refused without its bundle
// being read, while the console user's peer has it read (and here fails the requirement).
TEST_F(SocketServerTest, AnotherUsersProgramIsNeverIdentified) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The bundle's identifier differs from the requirement, so identifying the program fails;
  // copying /bin/sleep makes the child's running program the bundle's.
  const auto bundle = dir_ / "Torvo.app";
  const auto program = bundle / "Contents/MacOS/Torvo";
  const auto infoPlist = bundle / "Contents/Info.plist";
  std::filesystem::create_directories(program.parent_path());
  for (const auto& folder : {bundle, bundle / "Contents", program.parent_path()}) {
    ::chmod(folder.c_str(), 0755);
  }
  std::ofstream(infoPlist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
                              "<dict><key>CFBundleIdentifier</key>"
                              "<string>com.example.Other</string></dict></plist>";
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);

  const auto console = std::make_shared<std::atomic<std::uint32_t>>(0);
  startServer({.uid = PeerPolicy::ConsoleUser{},
               .requirement = "identifier \"com.quorvantelix.Torvo\""},
              [console] { return std::optional<std::uint32_t>(console->load()); });
  // An IN_OPEN watch on Info.plist tells whether the server read the bundle while checking the
  // peer.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, infoPlist.c_str(), IN_OPEN), 0);

  struct Case {
    std::uint32_t console;
    std::string reason;
    bool bundleRead;
  };
  for (const Case& c : {Case{0, "not the console user", false},
                        Case{test::nobodyUID, "code signature doesn't match", true}}) {
    SCOPED_TRACE(c.reason);
    *console = c.console;
    // Moving the clock a minute makes each case's refusal a line of its own rather than a count.
    now_ += 60;  // each case's refusal gets a line of its own
    // The posted read blocks the server's thread until every write end closes: the child's copy
    // closes at execv through O_CLOEXEC and the parent then closes its own, so the connection is
    // looked at only once the bundle's program runs.
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    // The server's thread waits until the child runs the bundle's program, so that the
    // connection is looked at only then.
    asio::post(io_, [fd = started[0]] {
      char byte = 0;
      while (::read(fd, &byte, 1) > 0) {
      }
    });
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(test::nobodyGID) != 0 || ::setuid(test::nobodyUID) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const auto address = IO::sockaddr(socketPath().string());
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        ::_exit(3);
      }
      // Sleeping 30 seconds keeps the peer alive while the server inspects it; it is killed after
      // the log line appears.
      const char* argv[] = {program.c_str(), "30", nullptr};
      ::execv(program.c_str(), const_cast<char**>(argv));
      ::_exit(4);
    }
    ::close(started[1]);
    EXPECT_TRUE(waitForLog("rejected a local connection (uid 65534, pid " +
                           std::to_string(child) + "): " + c.reason));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(started[0]);
    char events[4096];
    // The watch is nonblocking, so read returns data only when an open of Info.plist was queued.
    EXPECT_EQ(::read(watch, events, sizeof events) > 0, c.bundleRead);
  }
  ::close(watch);
  EXPECT_EQ(handled_.load(), 0);
}

TEST(SocketServerPathTest, PathOf104BytesCannotBeUsed) {
  test::TempDir dir;
  test::RecordingLog log;
  asio::io_context io;
  // dir / "" ends in a slash, and padding brings the whole path to 104 bytes, one over the 103 the
  // server accepts.
  std::string path = (dir / "").string();
  path += std::string(104 - path.size(), 's');
  ASSERT_EQ(path.size(), 104u);
  SocketServer server(io.get_executor(), path, {}, log,
                      [](AppRequest) -> asio::awaitable<AppResponse> { co_return ok(); });
  try {
    server.start(0666);
    ADD_FAILURE() << "start succeeded";
  } catch (const FrameError& error) {
    EXPECT_EQ(error, FrameError::connect(63));
  }
  // The client refuses the same path with connect(63) before trying to connect.
  EXPECT_EQ(AgentClient::blockingSend({AppRequests::GetStatus{}}, path, 1),
            std::unexpected(AgentClient::Error(FrameError::connect(63))));
}

TEST(AgentClientTest, SendRunsOnAnotherThreadAndReportsErrors) {
  test::TempDir dir;
  const AgentClient client(dir / "missing.sock");
  // send returns a future; a missing socket file ends it with connect(ENOENT), and describe names
  // the failing call.
  auto pending = client.send({AppRequests::GetStatus{}}, 1);
  EXPECT_EQ(pending.get(), std::unexpected(AgentClient::Error(FrameError::connect(ENOENT))));
  EXPECT_EQ(AgentClient::describe(FrameError::connect(ENOENT)), "connect(2)");
}

}  // namespace
}  // namespace torvo
