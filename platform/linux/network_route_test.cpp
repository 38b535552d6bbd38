#include "platform/linux/network_route.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kit/ntfy_client.h"
#include "tests/relay_test_responder.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponder;

TEST(NetworkRoute, DefaultRouteMustBeUpAndUsable) {
  const std::string v4Header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string v4Default = v4Header +
                                "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string v4LocalOnly =
      v4Header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  const std::string v4Down = v4Header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string zeros(32, '0');
  const std::string v6Default = zeros + " 00 " + zeros + " 00 fe800000000000000000000000000001 "
                                "00000400 00000001 00000000 00000003     eth0\n";
  const std::string v6Reject = zeros + " 00 " + zeros + " 00 " + zeros +
                               " ffffffff 00000001 00000000 00200200       lo\n";
  EXPECT_TRUE(NetworkRoute::hasDefaultRoute(v4Default, ""));
  EXPECT_TRUE(NetworkRoute::hasDefaultRoute(v4LocalOnly, v6Default));
  EXPECT_FALSE(NetworkRoute::hasDefaultRoute(v4LocalOnly, v6Reject));
  EXPECT_FALSE(NetworkRoute::hasDefaultRoute(v4Down, ""));
  EXPECT_FALSE(NetworkRoute::hasDefaultRoute("", ""));
  EXPECT_FALSE(NetworkRoute::hasDefaultRoute(v4Header + "garbage\n", "short line\n"));
}

// The real kernel's tables answer either way without hanging.
TEST(NetworkRoute, TheKernelCheckAnswersAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  NetworkRoute::kernelHasDefaultRoute();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// On any machine with loopback up: a relay on loopback, by address or by a name known without
// a name server, has a route; a name only a name server knows, or text that is no URL, is left
// to the default route.
TEST(NetworkRoute, LoopbackRelaysAreRoutedAndOtherNamesNeedTheDefaultRoute) {
  test::TempDir dir;
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << "127.0.0.1\tnas.lan relay.lan\n";
  const bool defaultRoute = NetworkRoute::kernelHasDefaultRoute();
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},
      {"https://LOCALHOST./base", true},
      {"http://api.localhost:80", true},
      {"https://relay.lan:8443", true},
      {"https://relay.example.org", defaultRoute},
      {"not a url", defaultRoute},
      {"mailto:someone", defaultRoute},
  };
  for (const auto& [relay, usable] : cases) {
    SCOPED_TRACE(relay);
    EXPECT_EQ(NetworkRoute::routeToRelay(relay, hosts)(), usable);
  }
}

// Where no default route exists (a private network namespace holding only loopback), a relay
// whose address has a route is usable at once: on loopback, by address or by a name the hosts
// file gives. An address no route leads to, and a name only a name server knows, are not.
TEST(NetworkRoute, ARelayWithARouteNeedsNoDefaultRoute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  test::TempDir dir;
  const std::string hosts = (dir / "hosts").string();
  std::ofstream(hosts) << "# local names\n127.0.0.1\tlocalhost\n"
                          "127.0.0.1\tnas.lan relay.lan  # the relay box\n"
                          "192.0.2.7 far.lan\n";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string failures;
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    const bool ownNetwork = ::unshare(CLONE_NEWNET) == 0;
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);  // in the new namespace
    if (!ownNetwork) {
      failures = "skip";
    } else if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0 ||
               (loopback.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &loopback) != 0)) {
      failures = "cannot bring loopback up; ";
    } else {
      if (NetworkRoute::kernelHasDefaultRoute()) failures += "a default route; ";
      const std::pair<const char*, bool> cases[] = {
          {"http://127.0.0.1:8080", true},      {"http://LocalHost:8080/base", true},
          {"https://Relay.LAN./base", true},    {"http://10.1.2.3:8080", false},
          {"http://far.lan", false},            {"https://relay.example.org", false},
          {"not a url", false},
      };
      for (const auto& [relay, usable] : cases) {
        if (NetworkRoute::routeToRelay(relay, hosts)() != usable) {
          failures += std::string(relay) + "; ";
        }
      }
      // A loopback relay's path check passes at once and its health request is answered,
      // instead of the check waiting out a network that never comes.
      ScriptedResponder responder({{ScriptedResponder::http(200)}});
      const auto started = std::chrono::steady_clock::now();
      const bool routed = NetworkRoute::routeToRelay(responder.url())();
      const HttpCancel cancel;
      const auto health =
          NtfyClient(responder.url(), "", std::make_shared<const HttpSession>()).health(10, cancel);
      if (!routed || !health || !health->healthy() ||
          std::chrono::steady_clock::now() - started > 5s) {
        failures += "health waited or failed; ";
      }
    }
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failures;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failures.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (failures == "skip") {
    GTEST_SKIP() << "no private network namespace here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace torvo
