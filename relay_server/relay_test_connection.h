// Test helper for torvo-relay's server: one raw TCP connection from a chosen loopback address
// (127.0.0.0/8, so that tests can play several clients), plain or TLS (verifying the relay's
// certificate against a trusted file and a name), with answers read as the relay writes them
// (Content-Length or chunked bodies). Blocking; reads give up after five seconds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace torvo::test {

struct RelayAnswer {
  int status = 0;      // 0 when no answer came
  std::string head;    // the status line and headers, names and values in lower case
  std::string body;    // the body, chunks joined
  bool chunked = false;

  std::optional<std::string> header(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class RelayConnection {
 public:
  struct Setup {
    std::string from = "127.0.0.1";  // the client's own address
    int receiveBuffer = 0;           // SO_RCVBUF before connecting; 0 keeps the default
    // For TLS: a PEM file of the certificates to trust, and the name (DNS name or IP address)
    // the relay's certificate must carry. Plain TCP when `trust` is empty.
    std::string trust;
    std::string name = "127.0.0.1";
  };

  explicit RelayConnection(int port) : RelayConnection(port, Setup{}) {}
  RelayConnection(int port, const Setup& setup) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (setup.receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &setup.receiveBuffer, sizeof setup.receiveBuffer);
    }
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, setup.from.c_str(), &self.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self), 0) << setup.from;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connected_ && !setup.trust.empty()) connected_ = startTls(setup);
  }
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;
  ~RelayConnection() { close(); }

  bool connected() const { return connected_; }

  void close() {
    if (tls_ != nullptr) SSL_free(tls_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    tls_ = nullptr;
    context_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all of `text`; false when the relay no longer takes it.
  bool send(const std::string& text) {
    if (tls_ != nullptr) {
      std::size_t written = 0;
      return SSL_write_ex(tls_, text.data(), text.size(), &written) == 1 && written == text.size();
    }
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // Reads until `text` has arrived; false when the connection ends or goes quiet first.
  bool readUntil(const std::string& text) {
    while (received_.find(text) == std::string::npos) {
      if (!readMore()) return false;
    }
    return true;
  }

  // Reads until the relay closes the connection; false when it stays open and quiet for five
  // seconds. What arrived is kept in received().
  bool readToEnd() {
    for (;;) {
      const auto n = receive();
      if (n == 0) return true;
      if (n < 0) return n == resetByRelay;
    }
  }

  const std::string& received() const { return received_; }

  // The next answer; no body for an answer to HEAD. A chunked body is read to its last chunk.
  RelayAnswer answer(bool toHead = false) {
    RelayAnswer out;
    if (!readUntil("\r\n\r\n")) return out;
    const auto end = received_.find("\r\n\r\n") + 4;
    out.head = received_.substr(0, end);
    std::transform(out.head.begin(), out.head.end(), out.head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    received_.erase(0, end);
    out.status = std::stoi(out.head.substr(9, 3));
    if (toHead) return out;
    out.chunked = out.header("transfer-encoding") == "chunked";
    if (out.chunked) {
      for (;;) {
        if (!readUntil("\r\n")) return out;
        const auto size = std::stoul(received_.substr(0, received_.find("\r\n")), nullptr, 16);
        const auto start = received_.find("\r\n") + 2;
        while (received_.size() < start + size + 2 && readMore()) {
        }
        if (received_.size() < start + size + 2) return out;
        out.body += received_.substr(start, size);
        received_.erase(0, start + size + 2);
        if (size == 0) return out;
      }
    }
    const auto length = out.header("content-length");
    const std::size_t size = length ? std::stoul(*length) : 0;
    while (received_.size() < size && readMore()) {
    }
    out.body = received_.substr(0, size);
    received_.erase(0, size);
    return out;
  }

 private:
  static constexpr long resetByRelay = -2;

  bool readMore() { return receive() > 0; }

  // Appends what arrives to `received_`: its size, 0 when the relay ended the connection,
  // `resetByRelay` when it reset it, -1 when nothing came in time.
  long receive() {
    char buffer[65536];
    if (tls_ == nullptr) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return errno == ECONNRESET ? resetByRelay : -1;
      received_.append(buffer, static_cast<std::size_t>(n));
      return n;
    }
    std::size_t n = 0;
    errno = 0;
    if (SSL_read_ex(tls_, buffer, sizeof buffer, &n) == 1) {
      received_.append(buffer, n);
      return static_cast<long>(n);
    }
    const int error = SSL_get_error(tls_, 0);
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // The end of the TCP connection without TLS's close_notify.
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) {
      return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : errno == ECONNRESET ? resetByRelay : 0;
    }
    return -1;
  }

  bool startTls(const Setup& setup) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr || SSL_CTX_load_verify_locations(context_, setup.trust.c_str(), nullptr) != 1) {
      ADD_FAILURE() << "cannot trust " << setup.trust;
      return false;
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    tls_ = SSL_new(context_);
    SSL_set_fd(tls_, fd_);
    SSL_set1_host(tls_, setup.name.c_str());
    if (SSL_connect(tls_) != 1) {
      verifyResult_ = SSL_get_verify_result(tls_);
      ERR_clear_error();
      return false;
    }
    return true;
  }

 public:
  // After a failed TLS handshake: why the relay's certificate was not accepted (X509_V_OK
  // when the handshake failed for another reason).
  long verifyResult() const { return verifyResult_; }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* tls_ = nullptr;
  long verifyResult_ = X509_V_OK;
  bool connected_ = false;
  std::string received_;
};

inline std::string relayRequest(const std::string& target, const std::string& method = "GET",
                                const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: relay\r\n" + extra + "\r\n";
}

inline std::string relayPost(const std::string& topic, const std::string& body) {
  return "POST /" + topic + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace torvo::test
