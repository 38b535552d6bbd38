// NetworkRoute: whether this machine has a network path to a relay right now, asked of the
// kernel: its routing tables (/proc/net/route, /proc/net/ipv6_route) and the route it picks for
// a UDP socket that is connected and closed, sending nothing. Nothing here waits on a name
// server. The torvo-agent program hands `routeToRelay` to each relay transport it builds.
// Every function, and every check `routeToRelay` returns, is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace torvo::NetworkRoute {

// True when one of the kernel's routing tables (the texts of /proc/net/route and
// /proc/net/ipv6_route) holds a default route that is up and not a reject route.
bool hasDefaultRoute(std::string_view ipv4Table, std::string_view ipv6Table);

// `hasDefaultRoute` of the running kernel's tables.
bool kernelHasDefaultRoute();

// The network-path check for the relay at URL `relay`. When the relay's addresses are known
// without a name server (the host is an address, "localhost" or a name in `hostsFile`, read
// once here), the path is usable while the kernel has a route to one of them, so a relay on
// the local network or loopback needs no default route; a host only a name server can
// resolve needs a default route, as the name server usually lies beyond it. The check never
// blocks.
std::function<bool()> routeToRelay(const std::string& relay,
                                   const std::string& hostsFile = "/etc/hosts");

}  // namespace torvo::NetworkRoute
