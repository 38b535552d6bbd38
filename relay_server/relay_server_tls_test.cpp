// torvo-relay's server with an https listener beside its plain one: every kind of request over
// TLS with a client that verifies the relay's certificate, one set of topics and one count of
// connections over both listeners, and the idle deadline for a client that never handshakes
// or never asks.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_server/relay_server.h"
#include "relay_server/relay_test_connection.h"
#include "relay_server/tls_files.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using namespace std::chrono_literals;
using test::relayPost;
using test::relayRequest;
using Connection = test::RelayConnection;

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class RelayServerTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    pair_ = TlsFiles::makeSelfSigned({"localhost", "127.0.0.1"}, std::time(nullptr), 825);
    writeText(trust_, pair_.certificatePem);
  }

  void start(RelayServer::Options options = {}) {
    options.tls = RelayTlsListener{.certificatePem = pair_.certificatePem, .keyPem = pair_.keyPem};
    server_ = std::make_unique<RelayServer>(std::move(options));
    server_->start();
    const auto ports = server_->ports();
    ASSERT_TRUE(ports.http && ports.https);
    http_ = *ports.http;
    https_ = *ports.https;
  }

  Connection::Setup secure(const std::string& from = "127.0.0.1") const {
    return {.from = from, .trust = trust_.string()};
  }

  test::RelayAnswer exchange(int port, const Connection::Setup& setup, const std::string& request) {
    Connection connection(port, setup);
    EXPECT_TRUE(connection.connected());
    connection.send(request);
    return connection.answer();
  }

  test::TempDir dir_;
  std::filesystem::path trust_ = dir_ / "trusted.pem";
  TlsFiles::Pair pair_;
  std::unique_ptr<RelayServer> server_;
  int http_ = 0;
  int https_ = 0;
};

TEST_F(RelayServerTlsTest, HttpsServesEveryRouteOnTheTopicsOfHttp) {
  start({.keepalive = 3600});
  const auto health = exchange(https_, secure(), relayRequest("/v1/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"healthy\":true}\n");
  auto byName = secure();
  byName.name = "localhost";
  EXPECT_EQ(exchange(https_, byName, relayRequest("/v1/health")).status, 200);

  // Several requests on one TLS connection, each listener seeing what the other published.
  Connection secured(https_, secure());
  ASSERT_TRUE(secured.connected());
  secured.send(relayPost("shared", "over https"));
  EXPECT_EQ(secured.answer().status, 200);
  EXPECT_EQ(exchange(http_, {}, relayPost("shared", "over http")).status, 200);
  secured.send(relayRequest("/shared/json?poll=1&since=all"));
  const auto polled = secured.answer();
  EXPECT_EQ(polled.status, 200);
  EXPECT_NE(polled.body.find("\"message\":\"over https\""), std::string::npos) << polled.body;
  EXPECT_NE(polled.body.find("\"message\":\"over http\""), std::string::npos) << polled.body;
  const auto plain = exchange(http_, {}, relayRequest("/shared/json?poll=1&since=all"));
  EXPECT_EQ(plain.body, polled.body);

  // A stream over TLS gets what plain http publishes, and ends whole when the relay stops.
  Connection stream(https_, secure());
  stream.send(relayRequest("/live/json"));
  ASSERT_TRUE(stream.readUntil("\"open\""));
  EXPECT_EQ(exchange(http_, {}, relayPost("live", "to the stream")).status, 200);
  EXPECT_TRUE(stream.readUntil("\"message\":\"to the stream\""));
  server_->stop();
  EXPECT_TRUE(stream.readToEnd());
  EXPECT_TRUE(stream.received().ends_with("0\r\n\r\n")) << stream.received();
}

TEST_F(RelayServerTlsTest, ClientsVerifyTheCertificateTheyWereGiven) {
  start();
  // The same relay, trusted through another certificate or asked for a name it lacks.
  const auto other = dir_ / "other.pem";
  writeText(other, TlsFiles::makeSelfSigned({"localhost", "127.0.0.1"}, std::time(nullptr), 825).certificatePem);
  Connection untrusted(https_, {.trust = other.string()});
  EXPECT_FALSE(untrusted.connected());
  EXPECT_NE(untrusted.verifyResult(), X509_V_OK);
  auto wrongName = secure();
  wrongName.name = "relay.example";
  Connection misnamed(https_, wrongName);
  EXPECT_FALSE(misnamed.connected());
  EXPECT_EQ(misnamed.verifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
  // Plain http on the https port gets no answer.
  Connection confused(https_);
  confused.send(relayRequest("/v1/health"));
  EXPECT_EQ(confused.answer().status, 0);
}

TEST_F(RelayServerTlsTest, ConnectionCapsCountBothListeners) {
  struct Held {
    bool tls;
    bool handshake;  // for TLS: false holds a TCP connection that never starts TLS
    std::string from;
  };
  struct Case {
    std::string name;
    RelayServer::Options options;
    std::vector<Held> held;
    std::string from;  // of the connections over the cap
  };
  const std::vector<Case> cases = {
      {"in all", {.maxConnections = 2}, {{true, true, "127.0.4.1"}, {false, false, "127.0.4.2"}}, "127.0.4.3"},
      {"per client, one waiting for its handshake",
       {.maxClientConnections = 2},
       {{true, true, "127.0.4.5"}, {true, false, "127.0.4.5"}},
       "127.0.4.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.options);
    std::vector<std::unique_ptr<Connection>> held;
    for (const auto& h : c.held) {
      held.push_back(std::make_unique<Connection>(
          h.tls ? https_ : http_, h.tls && h.handshake ? secure(h.from) : Connection::Setup{.from = h.from}));
      ASSERT_TRUE(held.back()->connected());
    }
    // The relay takes its places as it accepts; give it a moment for the last one.
    std::this_thread::sleep_for(300ms);
    const auto overTls = exchange(https_, secure(c.from), relayRequest("/v1/health"));
    EXPECT_EQ(overTls.status, 429);
    EXPECT_NE(overTls.body.find("\"http\":429"), std::string::npos) << overTls.body;
    EXPECT_EQ(exchange(http_, {.from = c.from}, relayRequest("/v1/health")).status, 429);
    held.clear();
    int status = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         status != 200 && std::chrono::steady_clock::now() < deadline;) {
      status = exchange(https_, secure(c.from), relayRequest("/v1/health")).status;
    }
    EXPECT_EQ(status, 200);
    server_.reset();
  }
}

TEST_F(RelayServerTlsTest, IdleTlsConnectionsAreClosed) {
  start({.idleTimeout = 1});
  Connection neverShakes(https_);
  Connection neverAsks(https_, secure());
  Connection askedOnce(https_, secure());
  ASSERT_TRUE(neverShakes.connected() && neverAsks.connected() && askedOnce.connected());
  askedOnce.send(relayRequest("/v1/health"));
  EXPECT_EQ(askedOnce.answer().status, 200);
  // Each read gives up after five seconds of quiet: far beyond the second the relay allows.
  EXPECT_TRUE(neverShakes.readToEnd());
  EXPECT_TRUE(neverAsks.readToEnd());
  EXPECT_TRUE(askedOnce.readToEnd());
}

}  // namespace
}  // namespace torvo
