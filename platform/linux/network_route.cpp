/*
 * Decides whether the relay can be reached without waiting on a name server. hasDefaultRoute
 * parses the kernel's routing table text, knownAddresses resolves the host from the address
 * itself, loopback names or the hosts file, and kernelRoutesTo asks the kernel for a route by
 * connecting a UDP socket. routeToRelay resolves addresses once and returns a closure that checks
 * the routes again on every call. It falls back to kernelHasDefaultRoute when the URL has no host
 * or no address is known.
 */
#include "platform/linux/network_route.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "kit/ascii.h"
#include "kit/url.h"

namespace torvo::NetworkRoute {
namespace {

std::string readAll(const char* path) {
  // An unreadable file gives empty text, and empty tables mean no default route.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<unsigned long> hexNumber(const std::string& text) {
  // More than 16 hex digits cannot fit in 64 bits. stoul throws on non-hex text, and trailing
  // characters are rejected through `used`, so "0003" gives 3 and "00x3" gives nothing.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::size_t used = 0;
  try {
    const auto value = std::stoul(text, &used, 16);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The kernel's route flag bits for "up" (RTF_UP) and "reject" (RTF_REJECT). For example, flags
// 0003 are up, and 00200200 include reject.
constexpr unsigned long routeUp = 0x0001;
constexpr unsigned long routeReject = 0x0200;

bool ipv4Default(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  // The first line of /proc/net/route holds column names, not a route.
  std::getline(lines, line);  // column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refs, use, metric, mask;
    // Lines with fewer than eight fields are skipped.
    if (!(fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) {
      continue;
    }
    const auto flagBits = hexNumber(flags);
    // A destination and mask of all zeros is the default route. The fields are compared as hex
    // text.
    if (destination == "00000000" && mask == "00000000" && flagBits &&
        (*flagBits & routeUp) != 0 && (*flagBits & routeReject) == 0) {
      return true;
    }
  }
  return false;
}

bool ipv6Default(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  // /proc/net/ipv6_route has no header line, so every line is parsed.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >>
          use >> flags >> iface)) {
      continue;
    }
    const auto flagBits = hexNumber(flags);
    // A default route has an all-zero 128-bit destination and prefix length 00. Routes on lo do
    // not count.
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" && flagBits &&
        (*flagBits & routeUp) != 0 && (*flagBits & routeReject) == 0) {
      return true;
    }
  }
  return false;
}

// One address of the relay as the kernel takes it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// `host` when it is an IPv4 or IPv6 address, read without any lookup.
std::optional<Address> numericAddress(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Numeric host and service only, so getaddrinfo never does a lookup. SOCK_DGRAM limits the
  // results to one socket type.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  Address address;
  // Only the first result is copied, and only if it fits in sockaddr_storage.
  if (found != nullptr && found->ai_addrlen <= sizeof address.storage) {
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
  }
  ::freeaddrinfo(found);
  // length stays 0 when nothing was copied, which means no address.
  if (address.length == 0) return std::nullopt;
  return address;
}

// The addresses of `host` that are known without a name server: the host itself when it is an
// address, loopback for "localhost" and names under it, else the hosts file's entries for it.
// Empty when only a name server could tell.
std::vector<Address> knownAddresses(std::string host, const std::string& port,
                                    const std::string& hostsFile) {
  // Strips URL brackets from an IPv6 literal: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (const auto address = numericAddress(host, port)) return {*address};
  host = Ascii::lowerCase(host);
  // A trailing dot is dropped after lowercasing, so "LOCALHOST." matches "localhost".
  if (host.ends_with('.')) host.pop_back();
  std::vector<Address> addresses;
  if (host == "localhost" || host.ends_with(".localhost")) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      if (const auto address = numericAddress(loopback, port)) addresses.push_back(*address);
    }
    return addresses;
  }
  std::ifstream hosts(hostsFile);
  std::string line;
  while (std::getline(hosts, line)) {
    // Drops everything after '#', so trailing comments on a hosts line are ignored.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address;
    std::string name;
    if (!(fields >> address)) continue;
    while (fields >> name) {
      if (!Ascii::equalsIgnoringCase(name, host)) continue;
      if (const auto known = numericAddress(address, port)) addresses.push_back(*known);
      // One address per hosts line, even if the name appears on that line more than once.
      break;
    }
  }
  return addresses;
}

// Whether the kernel has a route to `address`: connecting a UDP socket picks the route and
// sends nothing.
bool kernelRoutesTo(const Address& address) {
  const int fd = ::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a UDP socket only sets its peer. It succeeds when the kernel finds a route and
  // fails when there is none.
  const bool routed =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0;
  ::close(fd);
  return routed;
}

}  // namespace

bool hasDefaultRoute(std::string_view ipv4Table, std::string_view ipv6Table) {
  return ipv4Default(ipv4Table) || ipv6Default(ipv6Table);
}

bool kernelHasDefaultRoute() {
  return hasDefaultRoute(readAll("/proc/net/route"), readAll("/proc/net/ipv6_route"));
}

std::function<bool()> routeToRelay(const std::string& relay, const std::string& hostsFile) {
  const auto url = Url::parse(relay);
  if (!url || !url->host) return kernelHasDefaultRoute;
  std::string port = url->port;
  // Without an explicit port, https uses 443 and any other scheme uses 80.
  if (port.empty()) port = url->hasScheme("https") ? "443" : "80";
  auto addresses = knownAddresses(*url->host, port, hostsFile);
  if (addresses.empty()) return kernelHasDefaultRoute;
  // The addresses are captured by value, so the returned check does not depend on this function's
  // locals.
  return [addresses = std::move(addresses)] {
    return std::ranges::any_of(addresses, kernelRoutesTo);
  };
}

}  // namespace torvo::NetworkRoute
