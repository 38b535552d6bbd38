// A relay that misbehaves on request, for the fault tests: an HTTP front on 127.0.0.1 that
// passes each request to a real relay behind it (an in-process RelayServer) unless a fault is
// set for that kind of request (health, poll or publish). A fault answers with other bytes, cuts
// the answer short, delays it, or the front stops listening altogether (connections refused).
// Every connection carries one request (the front asks the relay behind it to close) and is
// served on a thread of its own, so a delayed answer holds up nothing else.
// The setters may be called from any thread while requests are served.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "relay_server/relay_server.h"
#include "tests/loopback_http_server.h"

namespace torvo::test {

class MisbehavingRelay {
 public:
  enum class Route { health, poll, publish };

  struct Fault {
    // Bytes sent in place of the relay's answer; empty: the relay's own answer.
    std::string raw;
    // Only this many bytes of the answer are sent before the connection closes.
    std::optional<std::size_t> cutAfter;
    // The answer loses this many bytes at its end (a body cut within its last line).
    std::size_t dropLast = 0;
    // Seconds to wait before answering; a client that hangs up meanwhile counts as abandoned.
    double delaySeconds = 0;
  };

  MisbehavingRelay() = default;
  MisbehavingRelay(const MisbehavingRelay&) = delete;
  MisbehavingRelay& operator=(const MisbehavingRelay&) = delete;

  ~MisbehavingRelay() {
    front_.stop();  // answers still in progress pass on to the relay behind first
    upstream_.stop();
  }

  // The front's address, which the agent is given as its relay.
  std::string url() const { return front_.origin(); }
  // The relay behind the front, for the phone's side of the test.
  std::string upstreamURL() const { return "http://127.0.0.1:" + std::to_string(upstreamPort_); }

  void setFault(Route route, std::optional<Fault> fault) {
    std::lock_guard lock(mutex_);
    if (fault) {
      faults_[route] = *fault;
    } else {
      faults_.erase(route);
    }
  }
  void clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }

  // Down: the port stops listening, so connections are refused. Up: it listens again.
  void setDown(bool down) { front_.setListening(!down); }

  int requests(Route route) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(route);
    return found == counts_.end() ? 0 : found->second;
  }
  // Connections whose client hung up while a delayed answer was still due.
  int abandoned() const { return front_.abandoned(); }

 private:
  void serve(LoopbackHttpServer::Exchange& exchange) {
    const std::string& request = exchange.request();
    const Route route = routeOf(request);
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex_);
      ++counts_[route];
      if (const auto found = faults_.find(route); found != faults_.end()) fault = found->second;
    }
    if (fault && fault->delaySeconds > 0 && !exchange.wait(fault->delaySeconds)) return;
    std::string answer = fault && !fault->raw.empty() ? fault->raw : passOn(request);
    if (fault && fault->cutAfter) answer.resize(std::min(answer.size(), *fault->cutAfter));
    if (fault) answer.resize(answer.size() - std::min(answer.size(), fault->dropLast));
    exchange.answer(answer);
  }

  static Route routeOf(const std::string& request) {
    if (request.starts_with("POST ")) return Route::publish;
    if (request.starts_with("GET /v1/health")) return Route::health;
    return Route::poll;
  }

  // The relay's answer to `request`, asked over a connection of its own that it closes.
  std::string passOn(const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return httpAnswer(502);
    }
    const auto lineEnd = request.find("\r\n");
    const std::string forwarded =
        request.substr(0, lineEnd + 2) + "Connection: close\r\n" + request.substr(lineEnd + 2);
    std::size_t sent = 0;
    while (sent < forwarded.size()) {
      const auto n = ::send(fd, forwarded.data() + sent, forwarded.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) break;
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  RelayServer upstream_{RelayServer::Options{}};
  int upstreamPort_ = upstream_.start();
  mutable std::mutex mutex_;
  std::map<Route, Fault> faults_;
  std::map<Route, int> counts_;
  LoopbackHttpServer front_{[this](LoopbackHttpServer::Exchange& exchange) { serve(exchange); },
                            "127.0.0.1", LoopbackHttpServer::Connections::threadEach};
};

}  // namespace torvo::test
