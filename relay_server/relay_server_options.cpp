/*
 * Turns the relay's command-line arguments into a Command: the server options, the TLS files and
 * whether a self-signed certificate is wanted. `parse` walks the arguments as flag and value
 * pairs, checks each value with `number`, `bytes` or `parseListen`, and writes it into the options
 * through tables of member pointers. It then checks that the TLS flags fit together. Any unknown
 * flag, missing value or value out of range makes the whole parse fail with nullopt, not a partial
 * command.
 */
#include "relay_server/relay_server_options.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <map>

namespace torvo::RelayServerOptions {
namespace {

// Accepts only when the whole text is decimal digits with an in-range value: from_chars takes no
// leading '+' or space, and the `end` check refuses trailing characters, so "12a" and "" both
// fail.
std::optional<long> number(std::string_view text, long low, long high) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

// A count of bytes: digits with an optional K, M or G (powers of 1024), up to 1 TiB, raised
// to the largest message so that a cap always holds one.
std::optional<std::size_t> bytes(std::string_view text) {
  const auto suffix = text.empty() ? std::string_view::npos : std::string_view("KMG").find(text.back());
  // The unit is a power of 1024 picked by the suffix, and the upper bound is divided by it so the
  // product stays within 1 TiB. For example, "2M" gives 2 × 1,048,576 = 2,097,152; "1025G" fails
  // because the bound is 1024; "1" becomes 4096.
  const long unit = suffix == std::string_view::npos ? 1 : 1L << (10 * (suffix + 1));
  if (unit != 1) text.remove_suffix(1);
  const auto value = number(text, 1, (1L << 40) / unit);
  if (!value) return std::nullopt;
  return std::max(static_cast<std::size_t>(*value * unit), RelayServer::maxMessageBytes);
}

// Splits at the last colon, so an IPv6 address keeps its own colons: "[::1]:8080" gives host "::1"
// and port 8080. Port 0 is accepted and means a free port.
bool parseListen(std::string_view text, std::string& hostOut, int& portOut) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const auto port = number(text.substr(colon + 1), 0, 65535);
  if (host.empty() || !port) return false;
  hostOut = std::string(host);
  portOut = static_cast<int>(*port);
  return true;
}

}  // namespace

std::optional<Command> parse(const std::vector<std::string>& args) {
  using Field = std::size_t RelayServer::Options::*;
  static const std::map<std::string_view, Field> counts = {
      {"--max-streams", &RelayServer::Options::maxStreams},
      {"--max-connections", &RelayServer::Options::maxConnections},
      {"--max-client-connections", &RelayServer::Options::maxClientConnections},
      {"--topic-messages", &RelayServer::Options::topicMessages},
      {"--cache-messages", &RelayServer::Options::cacheMessages},
  };
  static const std::map<std::string_view, Field> sizes = {
      {"--topic-bytes", &RelayServer::Options::topicBytes},
      {"--cache-bytes", &RelayServer::Options::cacheBytes},
      {"--stream-backlog", &RelayServer::Options::streamBacklog},
  };
  Command command;
  auto& options = command.server;
  bool plain = false;
  std::optional<RelayTlsListener> tls;
  std::optional<std::string> certificate;
  std::optional<std::string> key;
  // Each option takes a value but the one flag.
  for (std::size_t i = 0; i < args.size(); i += args[i] == "--tls-self-signed" ? 1 : 2) {
    if (args[i] == "--tls-self-signed") {
      command.selfSigned = true;
      continue;
    }
    // A flag at the very end, with no value after it, fails the whole parse.
    if (i + 1 >= args.size()) return std::nullopt;
    const auto& value = args[i + 1];
    if (args[i] == "--listen") {
      if (!parseListen(value, options.host, options.port)) return std::nullopt;
      plain = true;
    } else if (args[i] == "--listen-tls") {
      tls.emplace();
      if (!parseListen(value, tls->host, tls->port)) return std::nullopt;
    } else if (args[i] == "--tls-cert" || args[i] == "--tls-key") {
      if (value.empty()) return std::nullopt;
      (args[i] == "--tls-cert" ? certificate : key) = value;
    } else if (args[i] == "--keepalive") {
      const auto seconds = number(value, 1, 24 * 60 * 60);
      if (!seconds) return std::nullopt;
      options.keepalive = *seconds;
    } else if (const auto count = counts.find(args[i]); count != counts.end()) {
      const auto parsed = number(value, 1, 100'000'000);
      if (!parsed) return std::nullopt;
      options.*(count->second) = static_cast<std::size_t>(*parsed);
    } else if (const auto size = sizes.find(args[i]); size != sizes.end()) {
      const auto parsed = bytes(value);
      if (!parsed) return std::nullopt;
      options.*(size->second) = *parsed;
    } else if (args[i] == "--phone-dir") {
      if (value.empty()) return std::nullopt;
      options.phoneDir = value;
    } else {
      return std::nullopt;
    }
  }
  // https needs both files, and the files mean nothing without https.
  if (tls.has_value() != (certificate && key)) return std::nullopt;
  // Without https, the certificate, key and self-signed flag are all refused.
  if (!tls && (certificate || key || command.selfSigned)) return std::nullopt;
  if (tls) {
    options.tls = std::move(tls);
    // The plain listener is off only when https is given without --listen; without https
    // `servePlain` keeps its default of true even if --listen is absent.
    options.servePlain = plain;
    command.tlsFiles = TlsFiles::Paths{*certificate, *key};
  }
  return command;
}

bool wantsHelp(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace torvo::RelayServerOptions
