// torvo-relay-load: how torvo-relay holds up under load on 127.0.0.0/8, one relay process per
// scenario:
//   idle    N idle streams from several client addresses (25 each), then publish and health
//           times on fresh connections, the relay's threads and memory per stream (a relay
//           that caps connections is started with caps that let N streams in);
//   memory  100,000 publishes of 4 KB over one connection, spread over 1,000 topics: the
//           relay's resident memory after them and its peak;
//   flood   the relay under the service's 1,024 open files: 20 followers on 127.0.0.1 read a
//           busy topic slowly while 127.0.0.3 publishes 4 KB messages to it (5 s first, then
//           throughout) and 127.0.0.1 keeps trying to hold 1,100 streams more (replacing every
//           one the relay closes); then health and publish times from 127.0.0.2 and the
//           relay's peak memory.
//
//   torvo-relay-load PATH/TO/torvo-relay [STREAMS [SCENARIO...]]   (1000 streams; every scenario)
//
// Prints "key=value" lines: streams, streams_open, threads_before, threads_after,
// rss_kib_before, rss_kib_after, rss_bytes_per_stream, publish_ms_median, publish_ms_worst,
// publish_failed, health_ms_median, health_ms_worst, health_failed (idle); memory_posts,
// memory_posts_failed, memory_seconds, memory_rss_kib_before, memory_rss_kib_after,
// memory_hwm_kib (memory); flood_connections, flood_open, flood_refused,
// flood_closed_unanswered, flood_reopened, flood_slow_followers, flood_slow_dropped (the streams
// the relay says it closed for falling behind), flood_fed,
// flood_hwm_kib, flood_rss_kib,
// flood_health_ms_median, flood_health_ms_worst, flood_health_failed, flood_publish_ms_median,
// flood_publish_ms_worst, flood_publish_failed (flood). A request without an answer within 5 s
// counts as failed and as 5000 ms; after three such in a row the rest are counted as failed
// untried.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto answerTimeout = std::chrono::seconds(5);

// A TCP connection to the relay from the loopback address `from`; -1 when it cannot be made.
int connectFrom(int port, const std::string& from = "127.0.0.1", int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &self.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectOrDie(int port, const std::string& from = "127.0.0.1", int receiveBuffer = 0) {
  const int fd = connectFrom(port, from, receiveBuffer);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

bool sendAll(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether `text` arrives on `fd` before the deadline; with `toEnd`, read on until the relay
// closes the connection and then look for it.
bool awaitText(int fd, const std::string& text, Clock::time_point deadline, bool toEnd = false) {
  std::string received;
  char buffer[4096];
  while (toEnd || received.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return toEnd && received.find(text) != std::string::npos;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Milliseconds from connecting to the end of a 200 answer; nothing on failure.
std::optional<double> timedRequest(int port, const std::string& request,
                                   const std::string& from = "127.0.0.1") {
  const auto started = Clock::now();
  const int fd = connectFrom(port, from);
  if (fd < 0) return std::nullopt;
  // The relay closes the connection after its answer (the request says Connection: close).
  const bool answered =
      sendAll(fd, request) && awaitText(fd, "HTTP/1.1 200", started + answerTimeout, true);
  ::close(fd);
  if (!answered) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

std::string healthRequest() {
  return "GET /v1/health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n";
}

std::string postRequest(const std::string& topic, const std::string& body, bool close) {
  return "POST /" + topic + " HTTP/1.1\r\nHost: relay\r\n" + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

struct Timings {
  double median = 0;
  double worst = 0;
  int failed = 0;
};

Timings timeRequests(int port, const std::string& request, int count,
                     const std::string& from = "127.0.0.1") {
  std::vector<double> times;
  Timings out;
  int inARow = 0;
  for (int i = 0; i < count; ++i) {
    const auto ms = inARow >= 3 ? std::nullopt : timedRequest(port, request, from);
    inARow = ms ? 0 : inARow + 1;
    if (!ms) ++out.failed;
    times.push_back(ms.value_or(5000.0));
  }
  std::sort(times.begin(), times.end());
  out.median = times[times.size() / 2];
  out.worst = times.back();
  return out;
}

// A torvo-relay child on a free port of 127.0.0.1, its standard error in a file, stopped with
// SIGTERM when this goes away.
class Relay {
 public:

  Relay(const std::string& program, const std::vector<std::string>& extra, rlim_t fileLimit = 0)
      : log_("/tmp/torvo-relay-load-" + std::to_string(::getpid()) + ".err") {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, STDERR_FILENO);
      if (fileLimit > 0) {
        const rlimit limit{.rlim_cur = fileLimit, .rlim_max = fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--keepalive", "3600"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      std::perror("exec");
      std::_Exit(127);
    }
    ::close(out[1]);
    std::string banner;
    char c;
    while (banner.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) banner += c;
    ::close(out[0]);
    const auto colon = banner.rfind(':');
    if (colon == std::string::npos) {
      std::cerr << "torvo-relay-load: the relay did not start\n";
      std::exit(1);
    }
    port_ = std::atoi(banner.c_str() + colon + 1);
    timedRequest(port_, healthRequest());
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(log_.c_str());
  }

  int port() const { return port_; }
  long status(const std::string& name) const { return statusField(pid_, name); }
  // How many lines of the relay's standard error so far contain `text`.
  int logged(const std::string& text) const {
    std::ifstream log(log_);
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos;
    return count;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Whether the relay caps connections (and takes the options that set the caps).
bool capsConnections(const std::string& program) {
  const std::string command = "'" + program + "' --help 2>/dev/null";
  FILE* help = ::popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, help)) text.append(buffer, n);
  ::pclose(help);
  return text.find("--max-connections") != std::string::npos;
}

void idleScenario(const std::string& program, int streams) {
  std::vector<std::string> caps;
  if (capsConnections(program)) {
    caps = {"--max-streams", std::to_string(streams + 16), "--max-connections",
            std::to_string(streams + 64)};
  }
  Relay relay(program, caps);
  const long threadsBefore = relay.status("Threads");
  const long rssBefore = relay.status("VmRSS");

  std::vector<int> followers;
  for (int i = 0; i < streams; ++i) {
    followers.push_back(connectOrDie(relay.port(), "127.0.1." + std::to_string(1 + i / 25)));
    sendAll(followers.back(), "GET /idle-" + std::to_string(i) + "/json HTTP/1.1\r\nHost: relay\r\n\r\n");
  }
  const auto openBy = Clock::now() + std::chrono::seconds(10);
  int open = 0;
  for (const int fd : followers) open += awaitText(fd, "\"open\"", openBy) ? 1 : 0;
  const long threadsAfter = relay.status("Threads");
  const long rssAfter = relay.status("VmRSS");

  const std::string message = "sealed-message-of-a-typical-size-" + std::string(200, 'x');
  const auto publish = timeRequests(relay.port(), postRequest("busy", message, true), 50);
  const auto health = timeRequests(relay.port(), healthRequest(), 50);
  for (const int fd : followers) ::close(fd);

  std::printf("streams=%d\nstreams_open=%d\nthreads_before=%ld\nthreads_after=%ld\n", streams,
              open, threadsBefore, threadsAfter);
  std::printf("rss_kib_before=%ld\nrss_kib_after=%ld\nrss_bytes_per_stream=%.0f\n", rssBefore,
              rssAfter, streams > 0 ? (rssAfter - rssBefore) * 1024.0 / streams : 0.0);
  std::printf("publish_ms_median=%.2f\npublish_ms_worst=%.2f\npublish_failed=%d\n", publish.median,
              publish.worst, publish.failed);
  std::printf("health_ms_median=%.2f\nhealth_ms_worst=%.2f\nhealth_failed=%d\n", health.median,
              health.worst, health.failed);
  std::fflush(stdout);
}

// Reads HTTP answers on a kept-alive connection: returns once `count` status lines have come.
bool awaitAnswers(int fd, int count) {
  std::string received;
  char buffer[65536];
  const auto deadline = Clock::now() + answerTimeout;
  std::size_t seen = 0;
  while (static_cast<int>(seen) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at; (at = received.find("HTTP/1.1 ")) != std::string::npos;) {
      ++seen;
      received.erase(0, at + 9);
    }
    if (received.size() > 16) received.erase(0, received.size() - 16);
  }
  return true;
}

void memoryScenario(const std::string& program) {
  Relay relay(program, {});
  const long before = relay.status("VmRSS");
  const int posts = 100'000;
  const std::string body(4096, 'm');
  const int fd = connectOrDie(relay.port());
  int failed = 0;
  const auto started = Clock::now();
  // One request at a time, each on the next of 1,000 topics.
  for (int i = 0; i < posts; ++i) {
    if (!sendAll(fd, postRequest("load-" + std::to_string(i % 1000), body, false)) ||
        !awaitAnswers(fd, 1)) {
      failed = posts - i;
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  std::printf("memory_posts=%d\nmemory_posts_failed=%d\nmemory_seconds=%.1f\n", posts, failed, seconds);
  std::printf("memory_rss_kib_before=%ld\nmemory_rss_kib_after=%ld\nmemory_hwm_kib=%ld\n", before,
              relay.status("VmRSS"), relay.status("VmHWM"));
  std::fflush(stdout);
}

void floodScenario(const std::string& program) {
  // The open-file limit that packaging/torvo-relay.service gives the relay.
  Relay relay(program, {}, 1024);
  const int port = relay.port();
  std::atomic<bool> done = false;

  // Twenty followers of a busy topic with small receive windows, reading 256 bytes each every
  // 50 ms (about 5 KB/s), while 127.0.0.3 publishes 4 KB to the topic about 200 times a second.
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(connectOrDie(port, "127.0.0.1", 4096));
    sendAll(slow.back(), "GET /busy/json HTTP/1.1\r\nHost: relay\r\n\r\n");
    awaitText(slow.back(), "\"open\"", Clock::now() + answerTimeout);
  }
  std::set<int> slowClosed;
  std::thread reader([&] {
    char buffer[256];
    while (!done) {
      for (const int fd : slow) {
        if (slowClosed.count(fd) != 0) continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) slowClosed.insert(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::atomic<int> fed = 0;
  std::thread feeder([&] {
    const int fd = connectOrDie(port, "127.0.0.3");
    const auto request = postRequest("busy", std::string(4096, 'f'), false);
    while (!done && sendAll(fd, request) && awaitAnswers(fd, 1)) {
      ++fed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));

  // 127.0.0.1 tries to hold 1,100 streams more, none of which it reads: each one the relay
  // answers or closes is replaced by a new one, every 10 ms.
  constexpr int floodSize = 1100;
  std::vector<int> flood(floodSize, -1);
  std::vector<bool> answered(floodSize, false);
  int open = 0;
  int refused = 0;
  int closed = 0;
  int reopened = 0;
  const auto openStream = [&](int i) {
    flood[i] = connectFrom(port, "127.0.0.1");
    answered[i] = false;
    if (flood[i] >= 0) sendAll(flood[i], "GET /flood-" + std::to_string(i) + "/json HTTP/1.1\r\nHost: relay\r\n\r\n");
  };
  for (int i = 0; i < floodSize; ++i) openStream(i);
  std::thread attacker([&] {
    std::vector<pollfd> waits(floodSize);
    while (!done) {
      for (int i = 0; i < floodSize; ++i) waits[i] = {.fd = flood[i], .events = POLLIN, .revents = 0};
      ::poll(waits.data(), waits.size(), 10);
      for (int i = 0; i < floodSize; ++i) {
        if (flood[i] < 0) {
          openStream(i);
          ++reopened;
          continue;
        }
        if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[4096];
        const auto n = ::recv(flood[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          const std::string start(buffer, static_cast<std::size_t>(n));
          if (!answered[i] && start.starts_with("HTTP/1.1 200")) ++open;
          if (!answered[i] && start.starts_with("HTTP/1.1 429")) ++refused;
          answered[i] = true;
          continue;
        }
        if (!answered[i]) ++closed;
        ::close(flood[i]);
        openStream(i);
        ++reopened;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Another client, on 127.0.0.2, in the middle of it.
  const auto health = timeRequests(port, healthRequest(), 50, "127.0.0.2");
  const auto publish =
      timeRequests(port, postRequest("probe", "sealed-" + std::string(200, 'p'), true), 50, "127.0.0.2");
  const long hwm = relay.status("VmHWM");
  const long rss = relay.status("VmRSS");
  const int dropped = relay.logged("closed a stream of topic busy");
  done = true;
  attacker.join();
  feeder.join();
  reader.join();
  for (const int fd : flood) ::close(fd);
  for (const int fd : slow) ::close(fd);

  std::printf("flood_connections=%d\nflood_open=%d\nflood_refused=%d\nflood_closed_unanswered=%d\n"
              "flood_reopened=%d\n",
              floodSize, open, refused, closed, reopened);
  std::printf("flood_slow_followers=%zu\nflood_slow_dropped=%d\nflood_fed=%d\n", slow.size(),
              dropped, fed.load());
  std::printf("flood_hwm_kib=%ld\nflood_rss_kib=%ld\n", hwm, rss);
  std::printf("flood_health_ms_median=%.2f\nflood_health_ms_worst=%.2f\nflood_health_failed=%d\n",
              health.median, health.worst, health.failed);
  std::printf("flood_publish_ms_median=%.2f\nflood_publish_ms_worst=%.2f\nflood_publish_failed=%d\n",
              publish.median, publish.worst, publish.failed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: torvo-relay-load PATH/TO/torvo-relay [STREAMS [idle|memory|flood...]]\n";
    return 64;
  }
  const std::string program = argv[1];
  const int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::set<std::string> scenarios(argv + std::min(argc, 3), argv + argc);
  if (scenarios.empty()) scenarios = {"idle", "memory", "flood"};
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);  // the relay inherits it too, unless a scenario sets its own

  if (scenarios.count("idle") != 0) idleScenario(program, streams);
  if (scenarios.count("memory") != 0) memoryScenario(program);
  if (scenarios.count("flood") != 0) floodScenario(program);
  return 0;
}
