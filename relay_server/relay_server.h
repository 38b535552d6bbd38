// relay_server/ (torvo_relay_server): the relay server of torvo-relay, nothing else; the agent
// never links it.
//
// RelayServer: a small relay of the ntfy kind for a local network, the tests and the
// demonstration (the production relay stays a real ntfy server). It keeps the events of each
// topic in memory for 12 hours, within caps on messages and bytes per topic and in all, and
// serves what the relay client relies on: publish (POST /<topic>), poll and stream
// (GET /<topic>/json) and health (GET /v1/health), with CORS for browsers, and optionally the
// files of the phone web app under /phone/. It listens for plain http, for https, or both: one
// set of topics and one count of connections over both listeners.
// No client can take the relay for itself: connections are capped in all and per client
// address, idle connections and stalled writes time out, polls are written in pieces and a
// stream that falls too far behind its topic is closed; every request gets an answer.
// `start` and `stop` may be called from any thread; requests are served on the server's own
// I/O thread, one coroutine per connection, so an idle stream costs no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace torvo {

// The https listener of a RelayServer: its address and what it presents.
struct RelayTlsListener {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // The certificate (then any chain) and its private key, in PEM.
  std::string certificatePem;
  std::string keyPem;
};

class RelayServer {
 public:
  struct Options {
    // The plain-http listener; `servePlain` false for https only.
    std::string host = "127.0.0.1";
    int port = 0;  // 0 picks a free port
    bool servePlain = true;
    // The https listener (TLS 1.2 and later), when there is one. Requests, limits and time-outs
    // are the same on both; the TLS handshake has the time a request has.
    std::optional<RelayTlsListener> tls;
    // Seconds between keep-alive events on a stream.
    std::int64_t keepalive = 45;
    // Unix seconds; the system clock when empty.
    std::function<std::int64_t()> now;
    // Streams open at once; one more is refused with 429.
    std::size_t maxStreams = 256;
    // The folder of the phone web app served under /phone/ (every /phone/ path, then); empty
    // for none.
    std::string phoneDir;
    // Connections open at once, in all and from one client address (an IPv6 client by its /64
    // prefix); one more is answered 429 and closed. `start` lowers the total to fit the
    // process's limit of open files.
    std::size_t maxConnections = 512;
    std::size_t maxClientConnections = 30;
    // Messages kept per topic and in all, by count and by bytes of message text; a publish over
    // a cap drops the oldest first. Byte caps below the largest message (4096) count as 4096.
    std::size_t topicMessages = 1000;
    std::size_t topicBytes = 1 << 20;
    std::size_t cacheMessages = 20'000;
    std::size_t cacheBytes = 16 << 20;
    // A stream whose client has not taken more than this many bytes of the messages published
    // on its topic since it opened is closed.
    std::size_t streamBacklog = 1 << 20;
    // Seconds a connection may wait for its next request (and take to send it), and that one
    // write of an answer or a stream may take.
    std::int64_t idleTimeout = 60;
    std::int64_t writeTimeout = 20;
    // Receives a line for each problem the relay meets (a failed request, a dropped stream, a
    // lowered cap); standard error when empty. Called in `start` and on the server's thread.
    std::function<void(const std::string&)> log;
  };

  static constexpr std::size_t maxMessageBytes = 4096;

  // The bound ports of the listeners the server has.
  struct Ports {
    std::optional<int> http;
    std::optional<int> https;
  };

  explicit RelayServer(Options options);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer();

  // Binds and starts serving on a thread of its own; returns the bound port of the plain-http
  // listener, or of the https one when there is no plain one (`ports` gives both). Throws
  // std::runtime_error when an address cannot be bound or the certificate or key cannot be used.
  int start();
  // The bound ports; set by `start`.
  Ports ports() const;
  // Ends every open stream normally, stops listening and waits for the server's threads.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace torvo
