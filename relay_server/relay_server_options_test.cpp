/*
 * Tests RelayServerOptions::parse against tables of argument lists: the listen address and
 * keepalive, the count and byte caps with the phone folder, and the https listener with its
 * certificate files. Each table loops under SCOPED_TRACE, so a failure names the arguments that
 * caused it. A last test reads the packaged service unit and checks that the defaults from
 * parse({}) fit its LimitNOFILE and MemoryMax.
 */
#include "relay_server/relay_server_options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/test_support.h"

namespace torvo {
namespace {

// For a case with valid false, only the absence of a result is checked and the other fields are
// ignored. The rejected inputs are a bare port, an empty host, port 65536, trailing text after the
// port, a keepalive of zero or below, a flag with no value, and an unknown flag.
TEST(RelayServerOptions, ReadsListenAndKeepalive) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    std::string host;
    int port;
    std::int64_t keepalive;
  };
  const std::vector<Case> cases = {
      {{}, true, "127.0.0.1", 0, 45},
      {{"--listen", "0.0.0.0:8080"}, true, "0.0.0.0", 8080, 45},
      {{"--keepalive", "5", "--listen", "[::1]:0"}, true, "::1", 0, 5},
      {{"--listen", "localhost:65535"}, true, "localhost", 65535, 45},
      {{"--listen", "8080"}, false, "", 0, 0},
      {{"--listen", ":8080"}, false, "", 0, 0},
      {{"--listen", "host:65536"}, false, "", 0, 0},
      {{"--listen", "host:80x"}, false, "", 0, 0},
      {{"--keepalive", "0"}, false, "", 0, 0},
      {{"--keepalive", "-1"}, false, "", 0, 0},
      {{"--keepalive"}, false, "", 0, 0},
      {{"--verbose", "1"}, false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto options = RelayServerOptions::parse(c.args);
    ASSERT_EQ(options.has_value(), c.valid);
    if (!options) continue;
    EXPECT_EQ(options->server.host, c.host);
    EXPECT_EQ(options->server.port, c.port);
    EXPECT_EQ(options->server.keepalive, c.keepalive);
    // Without --listen-tls, parse always serves plain http and leaves the https listener unset.
    EXPECT_TRUE(options->server.servePlain);
    EXPECT_FALSE(options->server.tls);
  }
  // An IPv6 literal gains brackets for a URL, and an IPv4 address is left as it is.
  EXPECT_EQ(RelayServerOptions::hostForURL("::1"), "[::1]");
  EXPECT_EQ(RelayServerOptions::hostForURL("127.0.0.1"), "127.0.0.1");
}

TEST(RelayServerOptions, ReadsCapsAndPhoneFolder) {
  const auto defaults = RelayServerOptions::parse({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->server.phoneDir, "");

  using Field = std::size_t RelayServer::Options::*;
  struct Case {
    std::vector<std::string> args;
    Field field;
    std::size_t value;
  };
  // Suffixes multiply by powers of 1024: 64K is 65536, 32M is 32<<20. The --stream-backlog value
  // 100 comes back as 4096, so a byte cap below the largest message is raised to it. The value 0
  // for --cache-bytes is rejected instead (see below).
  const std::vector<Case> cases = {
      {{"--max-streams", "7"}, &RelayServer::Options::maxStreams, 7},
      {{"--max-connections", "900"}, &RelayServer::Options::maxConnections, 900},
      {{"--max-client-connections", "4"}, &RelayServer::Options::maxClientConnections, 4},
      {{"--topic-messages", "50"}, &RelayServer::Options::topicMessages, 50},
      {{"--cache-messages", "100000"}, &RelayServer::Options::cacheMessages, 100'000},
      {{"--topic-bytes", "65536"}, &RelayServer::Options::topicBytes, 65'536},
      {{"--topic-bytes", "64K"}, &RelayServer::Options::topicBytes, 65'536},
      {{"--cache-bytes", "32M"}, &RelayServer::Options::cacheBytes, 32u << 20},
      {{"--cache-bytes", "1G"}, &RelayServer::Options::cacheBytes, 1u << 30},
      {{"--stream-backlog", "100"}, &RelayServer::Options::streamBacklog, 4096},  // one message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto options = RelayServerOptions::parse(c.args);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->server.*(c.field), c.value);
  }

  const auto set = RelayServerOptions::parse({"--max-streams", "7", "--phone-dir", "/srv/app"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->server.maxStreams, 7u);
  EXPECT_EQ(set->server.phoneDir, "/srv/app");

  // Counts reject zero, negatives, words and any suffix. Byte sizes reject zero, a two-letter
  // suffix, a suffix with no number, 2048G and a negative with a suffix. --phone-dir must have a
  // non-empty value.
  for (const auto& bad : {std::vector<std::string>{"--max-streams", "0"},
                                             {"--max-streams", "-3"},
                                             {"--max-streams", "many"},
                                             {"--max-connections", "0"},
                                             {"--topic-messages", "1K"},
                                             {"--cache-bytes", "0"},
                                             {"--cache-bytes", "16MB"},
                                             {"--cache-bytes", "M"},
                                             {"--cache-bytes", "2048G"},
                                             {"--topic-bytes", "-1K"},
                                             {"--phone-dir", ""},
                                             {"--phone-dir"}}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(RelayServerOptions::parse(bad));
  }
}

// `with` appends both file flags. The cases show that https needs --listen-tls and both files, and
// that the files or --tls-self-signed without --listen-tls are refused. Flag order does not
// matter, and the plain listener exists only when --listen is also given.
TEST(RelayServerOptions, ReadsTheHttpsListenerAndItsFiles) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    bool plain = false;                   // a plain listener beside the https one
    std::string host;                     // of the https listener
    int port = 0;
    bool selfSigned = false;
  };
  const std::vector<std::string> files = {"--tls-cert", "/s/cert.pem", "--tls-key", "/s/key.pem"};
  const auto with = [&files](std::vector<std::string> args) {
    args.insert(args.end(), files.begin(), files.end());
    return args;
  };
  const std::vector<Case> cases = {
      {with({"--listen-tls", "127.0.0.1:0"}), true, false, "127.0.0.1", 0},
      {with({"--listen", "0.0.0.0:8080", "--listen-tls", "0.0.0.0:8443"}), true, true, "0.0.0.0", 8443},
      {with({"--tls-self-signed", "--listen-tls", "[::]:8443"}), true, false, "::", 8443, true},
      {with({"--listen-tls", "127.0.0.1:0", "--tls-self-signed"}), true, false, "127.0.0.1", 0, true},
      {{"--listen-tls", "127.0.0.1:0", "--tls-cert", "/s/cert.pem"}, false},
      {{"--listen-tls", "127.0.0.1:0", "--tls-key", "/s/key.pem"}, false},
      {{"--listen-tls", "127.0.0.1:0"}, false},
      {with({"--listen", "127.0.0.1:0"}), false},
      {with({}), false},
      {{"--tls-self-signed"}, false},
      {with({"--listen-tls", "8443"}), false},
      {{"--listen-tls", "127.0.0.1:0", "--tls-cert", "", "--tls-key", "/s/key.pem"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto command = RelayServerOptions::parse(c.args);
    ASSERT_EQ(command.has_value(), c.valid);
    if (!command) continue;
    ASSERT_TRUE(command->server.tls);
    EXPECT_EQ(command->server.servePlain, c.plain);
    EXPECT_EQ(command->server.tls->host, c.host);
    EXPECT_EQ(command->server.tls->port, c.port);
    ASSERT_TRUE(command->tlsFiles);
    EXPECT_EQ(command->tlsFiles->certificate, "/s/cert.pem");
    EXPECT_EQ(command->tlsFiles->key, "/s/key.pem");
    EXPECT_EQ(command->selfSigned, c.selfSigned);
  }
}

// A value of the packaged unit, as a number with an optional K, M or G.
std::size_t unitValue(const std::string& unit, const std::string& key) {
  // The key is searched for as "\nKEY=", so it only matches at the start of a line after the
  // first. A missing key returns 0, which the ASSERT_GT checks below turn into a failure.
  const auto at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return 0;
  std::size_t end = 0;
  // The value starts after the newline and the '=', hence the +2, and runs to the next newline.
  // For "\nMemoryMax=64M\n" the text is "64M".
  const auto text = unit.substr(at + key.size() + 2, unit.find('\n', at + 1) - at - key.size() - 2);
  std::size_t value = std::stoul(text, &end);
  const std::string suffixes = "KMG";
  if (end < text.size() && suffixes.find(text[end]) != std::string::npos) {
    // K, M and G sit at index 0, 1 and 2, so the shift is 10, 20 or 30. "64M" becomes 64<<20 =
    // 67108864.
    value <<= 10 * (suffixes.find(text[end]) + 1);
  }
  return value;
}

TEST(RelayServerOptions, DefaultsFitTheServiceUnit) {
  const auto unit = test::readFile(std::filesystem::path(TORVO_SOURCE_DIR) / "packaging/torvo-relay.service");
  // Both limits come from the unit file itself, so a change to the unit or to the defaults that
  // breaks the fit fails this test.
  const auto files = unitValue(unit, "LimitNOFILE");
  const auto memory = unitValue(unit, "MemoryMax");
  ASSERT_GT(files, 0u) << unit;
  ASSERT_GT(memory, 0u) << unit;
  const auto command = RelayServerOptions::parse({});
  ASSERT_TRUE(command);
  const auto* defaults = &command->server;
  // Connections, the ones being refused (64 at most) and the relay's own files (32) need no
  // more descriptors than the unit gives, so the relay never has to lower its cap there.
  EXPECT_LE(defaults->maxConnections + 64 + 32, files);
  // A stream occupies a connection, so a stream cap above the connection cap could never be
  // reached.
  EXPECT_LE(defaults->maxStreams, defaults->maxConnections);
  EXPECT_LT(defaults->maxClientConnections, defaults->maxConnections);
  // Memory: the kept messages twice over (allocator slack) plus, for every connection, a
  // request of up to 64 KiB, a piece of answer of 64 KiB and the kernel's socket buffers (64 KiB
  // each way, which the unit's memory counts too), plus 16 MiB of program.
  EXPECT_LE(2 * defaults->cacheBytes + defaults->maxConnections * (256u << 10) + (16u << 20),
            memory);
  EXPECT_LE(defaults->topicBytes, defaults->cacheBytes);
  // A stream may lag a whole topic's worth without being closed.
  EXPECT_GE(defaults->streamBacklog, defaults->topicBytes);
}

}  // namespace
}  // namespace torvo
