// LoopbackHttpServer and the scripted responder on it, seen from a raw TCP client: what reaches
// the handler, what the client gets back, hang-ups, and a listener that goes down and up again.
#include "tests/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/ntfy_http.h"
#include "tests/relay_test_responder.h"
#include "tests/spawn_process.h"

namespace torvo::test {
namespace {

using Exchange = LoopbackHttpServer::Exchange;

int portOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// A connection to `origin`; an empty Fd when it is refused.
Fd connectTo(const std::string& origin) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(portOf(origin)));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// Sends `request` in pieces of `piece` bytes (then, with `endSending`, shuts the sending side,
// which a waiting handler would take for a hang-up) and reads until the server closes; nothing
// when the connection is refused.
std::optional<std::string> roundTrip(const std::string& origin, const std::string& request,
                                     std::size_t piece = 1 << 20, bool endSending = false) {
  Fd fd = connectTo(origin);
  if (fd.get() < 0) return std::nullopt;
  for (std::size_t at = 0; at < request.size(); at += piece) {
    const auto part = request.substr(at, piece);
    if (::send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (endSending) ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

// Whole requests, however they arrive, reach the handler once with their body; anything short
// of a whole request reaches it not at all, and the client gets what the handler sent.
TEST(LoopbackHttpServer, HandsWholeRequestsToTheHandler) {
  struct Case {
    const char* name;
    std::string request;
    std::size_t piece;
    std::vector<std::string> lines;  // what the server recorded
    std::string target;              // what the handler saw
    std::string answer;              // what the client got
  };
  const std::string post = "POST /t/x?since=1 HTTP/1.1\r\nHost: h\r\ncontent-LENGTH: 5\r\n\r\nhello";
  const Case cases[] = {
      {"in one piece", post, 1 << 20, {"POST /t/x?since=1 HTTP/1.1"}, "/t/x?since=1", "seen hello"},
      {"a byte at a time", post, 1, {"POST /t/x?since=1 HTTP/1.1"}, "/t/x?since=1", "seen hello"},
      {"without a body", "GET /v1/health HTTP/1.1\r\n\r\n", 1 << 20, {"GET /v1/health HTTP/1.1"}, "/v1/health", "seen "},
      {"body cut short", post.substr(0, post.size() - 1), 1 << 20, {}, "", ""},
      {"head never ends", "GET / HTTP/1.1\r\nHost: h\r\n", 1 << 20, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> target;
    LoopbackHttpServer server([&](Exchange& exchange) {
      target.set_value(exchange.target());
      const auto& request = exchange.request();
      exchange.answer("seen " + request.substr(request.find("\r\n\r\n") + 4));
    });
    EXPECT_EQ(roundTrip(server.origin(), c.request, c.piece, true), c.answer);
    EXPECT_EQ(server.requestLines(), c.lines);
    if (!c.lines.empty()) {
      EXPECT_EQ(target.get_future().get(), c.target);
      EXPECT_EQ(server.lastRequest(), c.request);
    }
  }
}

// A waiting handler learns that its client hung up (and the server counts it); one whose client
// stays gets to answer after the wait.
TEST(LoopbackHttpServer, AWaitEndsWhenTheClientHangsUp) {
  std::promise<bool> waited;
  LoopbackHttpServer server([&](Exchange& exchange) {
    const bool stayed = exchange.wait(exchange.target() == "/stay" ? 0.2 : 30);
    if (stayed) exchange.answer("late");
    waited.set_value(stayed);
  });
  {
    Fd client = connectTo(server.origin());
    const std::string request = "GET /leave HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto left = waited.get_future();
  ASSERT_EQ(left.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(left.get());
  EXPECT_EQ(server.abandoned(), 1);

  waited = std::promise<bool>();
  EXPECT_EQ(roundTrip(server.origin(), "GET /stay HTTP/1.1\r\n\r\n"), "late");
  EXPECT_TRUE(waited.get_future().get());
  EXPECT_EQ(server.abandoned(), 1);
}

// With a thread per connection, a handler that holds its answer holds up no other client.
TEST(LoopbackHttpServer, EachConnectionOnItsOwnThread) {
  std::atomic<bool> release{false};
  LoopbackHttpServer server(
      [&](Exchange& exchange) {
        while (exchange.target() == "/held" && !release) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exchange.answer(exchange.target());
      },
      "127.0.0.1", LoopbackHttpServer::Connections::threadEach);
  auto held = std::async(std::launch::async, [&] { return roundTrip(server.origin(), "GET /held HTTP/1.1\r\n\r\n"); });
  EXPECT_EQ(roundTrip(server.origin(), "GET /free HTTP/1.1\r\n\r\n"), "/free");
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release = true;
  EXPECT_EQ(held.get(), "/held");
}

TEST(LoopbackHttpServer, ListensAgainOnTheSamePort) {
  LoopbackHttpServer server([](Exchange& exchange) { exchange.answer("up"); });
  const std::string origin = server.origin();
  server.setListening(false);
  EXPECT_EQ(roundTrip(origin, "GET / HTTP/1.1\r\n\r\n"), std::nullopt);
  server.setListening(true);
  EXPECT_EQ(server.origin(), origin);
  EXPECT_EQ(roundTrip(origin, "GET / HTTP/1.1\r\n\r\n"), "up");
  EXPECT_EQ(server.requestLines().size(), 1u);
}

// The answers the helpers write read as HTTP to the relay client: status, headers and body.
TEST(LoopbackHttpServer, ScriptedAnswersComeInOrderAndTheLastRepeats) {
  ScriptedResponder responder({{httpAnswer(201, {"X-Sent: first"}, "one")},
                               {ScriptedResponder::http(503, {"Retry-After: 7"})}});
  const HttpSession session;
  const HttpCancel cancel;
  struct Seen {
    int status;
    std::optional<std::string> header;
    std::string body;
  };
  const Seen expected[] = {{201, "first", "one"}, {503, std::nullopt, ""}, {503, std::nullopt, ""}};
  for (const auto& want : expected) {
    const auto response = session.send({.url = responder.url() + "/topic", .timeoutSeconds = 10}, cancel);
    EXPECT_EQ(response.status, want.status);
    EXPECT_EQ(response.header("x-sent"), want.header);
    EXPECT_EQ(response.body, want.body);
  }
  EXPECT_EQ(responder.requests(), 3);
  EXPECT_EQ(responder.requestLines().back(), "GET /topic HTTP/1.1");
}

}  // namespace
}  // namespace torvo::test
