// torvo-relay's server against clients that ask for more than their share, over plain sockets
// from several loopback addresses: requests it has no route for, one address opening many
// connections, a follower that stops reading, many and large messages, large polls, and a
// failure inside a request.
#include "relay_server/relay_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "relay_server/relay_test_connection.h"

namespace torvo {
namespace {

using namespace std::chrono_literals;
using test::relayPost;
using test::relayRequest;
using Connection = test::RelayConnection;

// Each test builds its server through `start`. Requests can come from different loopback
// addresses, so the per-address connection cap is charged to the address named.
class RelayServerLimitsTest : public testing::Test {
 protected:
  void start(RelayServer::Options options = {}) {
    server_ = std::make_unique<RelayServer>(std::move(options));
    port_ = server_->start();
  }

  test::RelayAnswer exchange(const std::string& request, const std::string& from = "127.0.0.1",
                             bool toHead = false) {
    Connection connection(port_, {.from = from});
    connection.send(request);
    return connection.answer(toHead);
  }

  // Publishes each body on `topic` over one connection; the statuses, in order.
  std::vector<int> publishAll(const std::string& topic, const std::vector<std::string>& bodies,
                              const std::string& from = "127.0.0.1") {
    Connection connection(port_, {.from = from});
    std::vector<int> statuses;
    for (const auto& body : bodies) {
      connection.send(relayPost(topic, body));
      statuses.push_back(connection.answer().status);
    }
    return statuses;
  }

  // The messages a poll of every kept event of `topic` returns, in order.
  std::vector<std::string> pollMessages(const std::string& topic) {
    const auto answer = exchange(relayRequest("/" + topic + "/json?poll=1&since=all"));
    EXPECT_EQ(answer.status, 200);
    return messagesIn(answer.body);
  }

  // Parses each line with exceptions off; a line that fails to parse gives a discarded value, not
  // an object, so it is skipped along with open and keep-alive events.
  static std::vector<std::string> messagesIn(const std::string& lines) {
    std::vector<std::string> out;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "message") {
        out.push_back(event.value("message", ""));
      }
    }
    return out;
  }

  // Each text is the prefix, the index and a dot, padded with 'x' up to `size`: numbered("m", 2,
  // 6) gives "m0.xxx" and "m1.xxx". The dot keeps a search for "m9." from matching "m99.".
  static std::vector<std::string> numbered(const std::string& prefix, int count,
                                           std::size_t size = 0) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      auto text = prefix + std::to_string(i) + ".";
      if (text.size() < size) text.resize(size, 'x');
      out.push_back(std::move(text));
    }
    return out;
  }

  std::unique_ptr<RelayServer> server_;
  int port_ = 0;
};

TEST_F(RelayServerLimitsTest, EveryRequestIsAnsweredWithItsStatusAndAnErrorDocument) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string allow;  // the Allow header of a 405
  };
  // The Allow header lists what the path does take: publish methods for a topic, GET for its json
  // stream, GET and HEAD for health. Targets the relay cannot route get 404.
  const std::vector<Case> cases = {
      {relayRequest("/sometopic"), 405, "post, put, options"},
      {relayRequest("/sometopic", "HEAD"), 405, "post, put, options"},
      {relayRequest("/sometopic", "DELETE"), 405, "post, put, options"},
      {relayRequest("/sometopic?x=1", "PATCH"), 405, "post, put, options"},
      {relayRequest("/sometopic/json", "POST"), 405, "get, options"},
      {relayRequest("/sometopic/json", "DELETE"), 405, "get, options"},
      {relayRequest("/v1/health", "POST"), 405, "get, head, options"},
      {relayRequest("?since=all"), 404, ""},
      {relayRequest("?"), 404, ""},
      {relayRequest("*"), 404, ""},
      {relayRequest("/"), 404, ""},
      {relayRequest("//json"), 404, ""},
      {relayRequest("/sometopic/"), 404, ""},
      {relayRequest("/sometopic/json/more"), 404, ""},
      {relayRequest("/bad.topic"), 404, ""},
      {relayRequest("/bad.topic", "HEAD"), 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Only HEAD requests are read to the end of the head, since their answers have no body.
    const bool head = c.request.starts_with("HEAD");
    const auto answer = exchange(c.request, "127.0.0.1", head);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    if (!c.allow.empty()) {
      EXPECT_EQ(answer.header("allow"), c.allow);  // names in lower case
    }
    if (head) {
      // value_or("0") makes a missing header fail the check too.
      EXPECT_NE(answer.header("content-length").value_or("0"), "0");
    } else {
      const auto document = nlohmann::json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(document.is_object()) << answer.body;
      EXPECT_EQ(document.value("http", 0), c.status) << answer.body;
      EXPECT_TRUE(document.contains("code") && document.contains("error")) << answer.body;
    }
  }
  // HEAD of health is answered like GET, without the body.
  const auto head = exchange(relayRequest("/v1/health", "HEAD"), "127.0.0.1", true);
  EXPECT_EQ(head.status, 200);
  // 17 is the length of the health body that GET would send.
  EXPECT_EQ(head.header("content-length"), "17");
}

TEST_F(RelayServerLimitsTest, OneAddressCannotTakeEveryConnection) {
  start({.keepalive = 3600});
  std::vector<std::unique_ptr<Connection>> flood;
  int opened = 0;
  int refused = 0;
  // 40 streams from one address are more than the default cap of 30 per address, so some must be
  // refused.
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<Connection>(port_));
    auto& connection = *flood.back();
    connection.send(relayRequest("/flood-" + std::to_string(i) + "/json"));
    // Reading the head first shows whether a stream opened or a refusal with a body follows.
    ASSERT_TRUE(connection.readUntil("\r\n\r\n")) << i;
    if (connection.received().starts_with("HTTP/1.1 200")) {
      EXPECT_TRUE(connection.readUntil("\"open\"")) << i;
      ++opened;
      continue;
    }
    const auto answer = connection.answer();
    EXPECT_EQ(answer.status, 429) << i;
    EXPECT_NE(answer.body.find("\"http\":429"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    ++refused;
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);

  // Another address is served as if nothing happened: health, a stream, a publish into it.
  EXPECT_EQ(exchange(relayRequest("/v1/health"), "127.0.0.2").status, 200);
  Connection phone(port_, {.from = "127.0.0.2"});
  phone.send(relayRequest("/mac-topic/json"));
  ASSERT_TRUE(phone.readUntil("\"open\""));
  EXPECT_EQ(publishAll("mac-topic", {"wake"}, "127.0.0.2"), std::vector<int>{200});
  EXPECT_TRUE(phone.readUntil("\"wake\""));

  // The first address gets its connections back once it lets go of them.
  flood.clear();
  int status = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    status = exchange(relayRequest("/v1/health")).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST_F(RelayServerLimitsTest, ConnectionsInAllAreCapped) {
  // With a total of 3, the three streams come from different addresses, so the refusal comes from
  // the total cap and not from the per-address one.
  start({.keepalive = 3600, .maxConnections = 3});
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Connection>(
        port_, Connection::Setup{.from = "127.0.3." + std::to_string(i + 1)}));
    held.back()->send(relayRequest("/t/json"));
    ASSERT_TRUE(held.back()->readUntil("\"open\"")) << i;
  }
  const auto refused = exchange(relayRequest("/v1/health"), "127.0.3.9");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("\"http\":429"), std::string::npos) << refused.body;

  // Dropping one held stream makes room for exactly one more connection.
  held.pop_back();
  int status = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    status = exchange(relayRequest("/v1/health"), "127.0.3.9").status;
  }
  EXPECT_EQ(status, 200);
}

TEST_F(RelayServerLimitsTest, ConnectionsEndAtTheirTimeOuts) {
  struct Case {
    std::string name;
    RelayServer::Options options;
    // Sets up a connection that the relay should close on its own.
    std::function<void(Connection&)> setUp;
  };
  const std::vector<Case> cases = {
      {"idle between requests", {.idleTimeout = 1},
       [](Connection& connection) {
         connection.send(relayRequest("/v1/health"));
         EXPECT_EQ(connection.answer().status, 200);
       }},
      {"idle before its first request", {.idleTimeout = 1}, [](Connection&) {}},
      {"a stream write that stalls",
       // Far from the backlog cap: only the write time-out can end this stream.
       {.keepalive = 3600, .writeTimeout = 1},
       [this](Connection& connection) {
         connection.send(relayRequest("/quiet/json"));
         ASSERT_TRUE(connection.readUntil("\"open\""));
         // `start` has just set `port_`, so these publishes reach this case's server. 60 × 4096 =
         // 245,760 bytes stays under the 1 MiB backlog cap while filling the 4096-byte receive
         // buffer.
         publishAll("quiet", numbered("q", 60, 4096), "127.0.0.7");
       }},
  };
  // Each case on a relay of its own, all waiting at once.
  std::vector<std::unique_ptr<RelayServer>> servers;
  std::vector<std::unique_ptr<Connection>> connections;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    connections.push_back(
        std::make_unique<Connection>(port_, Connection::Setup{.from = "127.0.0.6", .receiveBuffer = 4096}));
    c.setUp(*connections.back());
    // Moving the server out keeps it running when the next case's `start` replaces `server_`.
    servers.push_back(std::move(server_));
  }
  // Not reading for a while lets a stalled write stay stalled.
  std::this_thread::sleep_for(2500ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // `readToEnd` succeeding means the relay has closed the connection.
    EXPECT_TRUE(connections[i]->readToEnd());
  }
}

TEST_F(RelayServerLimitsTest, FollowerThatStopsReadingIsDroppedWhileOthersGoOn) {
  start({.keepalive = 3600});
  // A small receive window, so that the relay's writes to it soon stall.
  Connection stalled(port_, {.from = "127.0.0.3", .receiveBuffer = 4096});
  stalled.send(relayRequest("/busy/json"));
  ASSERT_TRUE(stalled.readUntil("\"open\""));
  Connection reader(port_, {.from = "127.0.0.4"});
  reader.send(relayRequest("/busy/json"));
  ASSERT_TRUE(reader.readUntil("\"open\""));

  // The reader keeps up, batch by batch, and gets every message; the stalled one finds its
  // stream closed before all of them.
  const auto bodies = numbered("m", 600, 4096);
  for (std::size_t batch = 0; batch < bodies.size(); batch += 100) {
    const std::vector<std::string> some(bodies.begin() + batch, bodies.begin() + batch + 100);
    const auto statuses = publishAll("busy", some, "127.0.0.5");
    ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 200), 100);
    ASSERT_TRUE(reader.readUntil("\"m" + std::to_string(batch + 99) + "."));
  }
  EXPECT_TRUE(stalled.readToEnd());
  EXPECT_LT(messagesIn(stalled.received()).size(), 600u);
  EXPECT_EQ(exchange(relayRequest("/v1/health")).status, 200);
}

TEST_F(RelayServerLimitsTest, KeptMessagesAreCappedOldestFirst) {
  start();
  // Many small messages on one topic: the newest stay, in order, the oldest go.
  const auto small = numbered("s", 1100);
  const auto statuses = publishAll("counted", small);
  ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1100);
  const auto kept = pollMessages("counted");
  ASSERT_FALSE(kept.empty());
  EXPECT_LE(kept.size(), RelayServer::Options{}.topicMessages);
  // The kept messages are compared with the same number of the last ones published.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), small.end() - kept.size())) << kept.front();

  // Large messages over many topics: the earliest topics lose theirs first.
  const int topics = 20;
  std::size_t published = 0;
  for (int t = 0; t < topics; ++t) {
    // 260 × 4096 = 1,064,960 bytes is just over the 1 MiB topic cap, so each topic keeps at most
    // 256. The 16 MiB total holds 4096 such messages, about 16 topics' worth, so the earliest of
    // the 20 topics lose all of theirs.
    const auto bodies = numbered("t" + std::to_string(t) + "-", 260, 4096);
    const auto statuses = publishAll("bulk-" + std::to_string(t), bodies);
    ASSERT_EQ(std::count(statuses.begin(), statuses.end(), 200), 260) << t;
    published += 260 * 4096;
  }
  std::size_t keptBytes = 0;
  for (int t = 0; t < topics; ++t) {
    for (const auto& message : pollMessages("bulk-" + std::to_string(t))) keptBytes += message.size();
  }
  EXPECT_TRUE(pollMessages("bulk-0").empty());
  const auto last = pollMessages("bulk-" + std::to_string(topics - 1));
  ASSERT_FALSE(last.empty());
  // "t19-259." is 8 characters: the last message of the last topic.
  EXPECT_EQ(last.back().substr(0, 8), "t19-259.");
  EXPECT_LT(keptBytes, published);
  EXPECT_LE(keptBytes, RelayServer::Options{}.cacheBytes);
}

TEST_F(RelayServerLimitsTest, LargePollIsWrittenInPiecesAndSmallOneWhole) {
  start();
  // 200 × 4000 is about 800,000 bytes of text, enough for the poll answer to come in chunks. The
  // "small" poll that follows on the same connection comes whole.
  const auto bodies = numbered("p", 200, 4000);
  publishAll("big", bodies);
  publishAll("small", {"only"});

  Connection connection(port_);
  connection.send(relayRequest("/big/json?poll=1&since=all") +
                  relayRequest("/small/json?poll=1&since=all"));
  const auto big = connection.answer();
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.chunked);
  EXPECT_FALSE(big.header("content-length"));
  EXPECT_EQ(big.header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(messagesIn(big.body), bodies);
  // The connection carries on after the last piece.
  const auto small = connection.answer();
  EXPECT_EQ(small.status, 200);
  EXPECT_FALSE(small.chunked);
  EXPECT_EQ(messagesIn(small.body), std::vector<std::string>{"only"});

  // HTTP/1.0 has no chunks: the pieces run to the end of the connection.
  Connection old(port_);
  // No Host header and no chunks: the answer has neither Content-Length nor chunking, so it ends
  // when the relay closes the connection.
  old.send("GET /big/json?poll=1&since=all HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.readToEnd());
  const auto& received = old.received();
  ASSERT_NE(received.find("\r\n\r\n"), std::string::npos);
  const auto head = received.substr(0, received.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // Adding 4 skips the blank line between the head and the body.
  EXPECT_EQ(messagesIn(received.substr(head.size() + 4)), bodies);
}

TEST_F(RelayServerLimitsTest, FailureInsideARequestIsLoggedAndAnswered) {
  // The flag is atomic because the clock is called on the server's thread while the test sets it.
  std::atomic<bool> clockFails = false;
  start({.now = [&clockFails]() -> std::int64_t {
    if (clockFails) throw std::runtime_error("clock unavailable");
    return 1'700'000'000;
  }});
  // `log` is empty, so the problem line goes to standard error, where the test captures it.
  testing::internal::CaptureStderr();
  clockFails = true;
  const auto failed = exchange(relayPost("t", "x"));
  clockFails = false;
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("\"http\":500"), std::string::npos) << failed.body;
  EXPECT_NE(log.find("clock unavailable"), std::string::npos) << log;
  // Once the clock works again, the same publish succeeds: the failure did not stop the server.
  EXPECT_EQ(exchange(relayPost("t", "x")).status, 200);
}

}  // namespace
}  // namespace torvo
