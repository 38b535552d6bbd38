// The HTTP server under the relay tests' responders: it listens on one address of 127.0.0.0/8
// at a free port, reads one whole request from each connection and hands it to a handler, which
// answers with any bytes (HTTP or not, whole or cut short), waits first, or answers nothing.
// Every connection carries one request and closes after it. Connections are served one at a
// time on the server's thread, or each on a thread of its own so that a delayed answer holds up
// nothing else. The listener can be closed and opened again on the same port (connections are
// then refused meanwhile).
// The handler runs on a server thread; every other member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvo::test {

// A complete HTTP/1.1 answer with a Content-Length, which closes the connection.
std::string httpAnswer(int status, const std::vector<std::string>& headers = {},
                       const std::string& body = "");

class LoopbackHttpServer {
 public:
  // One request on its connection, as the handler sees it.
  class Exchange {
   public:
    // The request's head and body as received.
    const std::string& request() const { return request_; }
    // The request target of the request line, such as "/topic/json?poll=1".
    std::string target() const;
    // How many requests the server read before this one.
    std::size_t index() const { return index_; }
    // Waits `seconds` while watching the connection: false when the client hangs up first
    // (the server counts it as abandoned), true when the time passed or the server stops.
    bool wait(double seconds);
    // Sends all of `bytes` (unless the client has gone) and ends the answer.
    void answer(std::string_view bytes);

   private:
    friend class LoopbackHttpServer;
    Exchange(LoopbackHttpServer& server, int connection, std::string request, std::size_t index)
        : server_(server), connection_(connection), request_(std::move(request)), index_(index) {}

    LoopbackHttpServer& server_;
    int connection_;
    std::string request_;
    std::size_t index_;
  };

  using Handler = std::function<void(Exchange&)>;
  enum class Connections { oneAtATime, threadEach };

  // Listens at once; throws std::runtime_error when it cannot.
  explicit LoopbackHttpServer(Handler handler, const std::string& address = "127.0.0.1",
                              Connections connections = Connections::oneAtATime);
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  // Stops accepting and waits for every connection's handler to return. Idempotent.
  void stop();

  // "http://ADDRESS:PORT".
  std::string origin() const;
  // False: the port stops listening, so connections are refused. True: it listens again.
  void setListening(bool listening);

  // The request lines read so far, in order, and the last whole request.
  std::vector<std::string> requestLines() const;
  std::string lastRequest() const;
  // Connections whose client hung up while the handler waited.
  int abandoned() const { return abandoned_; }

 private:
  void open();
  void acceptLoop();
  void serve(int connection);

  Handler handler_;
  std::string address_;
  Connections connections_;
  int port_ = 0;
  std::mutex listenerMutex_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> abandoned_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;
  std::string lastRequest_;
  std::vector<std::thread> served_;  // the connections' threads (Connections::threadEach)
  std::thread acceptor_;
};

}  // namespace torvo::test
