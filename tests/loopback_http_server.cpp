/*
 * Implements the loopback test server. The constructor binds the listener and starts an accepting
 * thread, which polls the listener under listenerMutex_ so that setListening can close or reopen
 * it between polls. Each accepted connection is read whole by readHttpRequest, recorded under
 * mutex_, handed to the handler as an Exchange, and closed by serve afterwards. stop sets stop_,
 * joins the acceptor and then every connection thread, and only then closes the listener.
 */
#include "tests/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/http_request_reader.h"

namespace torvo::test {

std::string httpAnswer(int status, const std::vector<std::string>& headers,
                       const std::string& body) {
  // Extra headers come before Content-Length and Connection; for example httpAnswer(429) yields
  // "HTTP/1.1 429 Test\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

std::string LoopbackHttpServer::Exchange::target() const {
  const auto line = request_.substr(0, request_.find("\r\n"));
  // The target is the text between the first and the last space of the request line: "GET /a?b=1
  // HTTP/1.1" gives "/a?b=1".
  const auto start = line.find(' ') + 1;
  return line.substr(start, line.rfind(' ') - start);
}

bool LoopbackHttpServer::Exchange::wait(double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  // Checks the connection every 20 ms; MSG_PEEK looks at one byte without taking it, and a result
  // of zero or less means the client closed or failed.
  while (std::chrono::steady_clock::now() < until && !server_.stop_) {
    pollfd ready{connection_, POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) {
      char byte = 0;
      if (::recv(connection_, &byte, 1, MSG_PEEK) <= 0) {
        ++server_.abandoned_;
        return false;
      }
    }
  }
  return true;
}

void LoopbackHttpServer::Exchange::answer(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a send to a vanished client fail with an error instead of raising
    // SIGPIPE; on failure the answer is left unfinished and serve still closes the socket.
    const auto n = ::send(connection_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(connection_, SHUT_WR);
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const std::string& address,
                                       Connections connections)
    : handler_(std::move(handler)), address_(address), connections_(connections) {
  open();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::stop() {
  // Setting stop_ first ends the accept loop and any readHttpRequest or wait loops. served_ is
  // only filled by the acceptor thread, so it is joined and cleared after the acceptor, which also
  // makes a second call do nothing.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : served_) connection.join();
  served_.clear();
  std::lock_guard lock(listenerMutex_);
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::string LoopbackHttpServer::origin() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

void LoopbackHttpServer::setListening(bool listening) {
  std::lock_guard lock(listenerMutex_);
  if (!listening && listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  } else if (listening && listener_ < 0) {
    open();
  }
}

std::vector<std::string> LoopbackHttpServer::requestLines() const {
  std::lock_guard lock(mutex_);
  return requestLines_;
}

std::string LoopbackHttpServer::lastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

// Binds the address at the port it had before (any free one the first time).
void LoopbackHttpServer::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  // port_ is 0 the first time, so the kernel picks a free port and getsockname reads it back.
  // SO_REUSEADDR lets a reopen bind the same port again.
  socketAddress.sin_port = htons(static_cast<std::uint16_t>(port_));
  socklen_t length = sizeof socketAddress;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::inet_pton(AF_INET, address_.c_str(), &socketAddress.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), length) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on " + address_);
  }
  port_ = ntohs(socketAddress.sin_port);
  listener_ = fd;
}

void LoopbackHttpServer::acceptLoop() {
  while (!stop_) {
    int connection = -1;
    bool listening = false;
    {
      std::lock_guard lock(listenerMutex_);
      listening = listener_ >= 0;
      pollfd ready{listener_, POLLIN, 0};
      // Polling for at most 20 ms while holding the lock bounds how long setListening waits for
      // it.
      if (listening && ::poll(&ready, 1, 20) > 0) {
        connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    // Sleeping while the listener is closed keeps the loop from spinning.
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (connection < 0) continue;
    if (connections_ == Connections::threadEach) {
      // One thread per connection, joined only in stop.
      served_.emplace_back([this, connection] { serve(connection); });
    } else {
      serve(connection);
    }
  }
}

void LoopbackHttpServer::serve(int connection) {
  std::string request = readHttpRequest(connection, stop_);
  // An empty request (timeout, peer closed or stop) skips the handler, but the connection is still
  // closed below.
  if (!request.empty()) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // The index is the number of request lines recorded before this one.
      index = requestLines_.size();
      requestLines_.push_back(request.substr(0, request.find("\r\n")));
      lastRequest_ = request;
    }
    Exchange exchange(*this, connection, std::move(request), index);
    handler_(exchange);
  }
  ::close(connection);
}

}  // namespace torvo::test
