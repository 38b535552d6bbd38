// Doctor: `torvo-ctl doctor`, one look at everything the installed root service needs on this
// machine: the systemd unit, the app socket, logind, the wake-capable clock, whether the service
// sends the machine back to sleep, the relay (where it runs, how many messages the agent sends
// it, and the https certificate of a torvo-relay service here), the console user and
// Wake-on-LAN. `Machine` is the
// narrow set of probes the checks ask, abstract so the verdicts are tested without the machine
// (tools/doctor_machine.h is the real one, tests/fakes/fake_doctor_machine.h the fake). `run`
// asks each probe once, in order, from the calling thread and writes one line per check.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app_socket/agent_client.h"
#include "platform/linux/wake_clock.h"

namespace torvo::Doctor {

inline constexpr std::string_view unitName = "torvo-agent.service";
inline constexpr std::string_view relayUnitName = "torvo-relay.service";
// The messages a day the public default relay takes from one client address.
inline constexpr std::int64_t publicRelayDailyMessages = 250;

// What systemd says about the agent's unit.
struct ServiceState {
  // systemd is the service manager here (/run/systemd/system exists).
  bool systemdRunning = false;
  // Where the unit file was found; absent when it is in none of the unit folders.
  std::optional<std::filesystem::path> unitFile;
  // The answers of `systemctl is-enabled` and `systemctl is-active` ("enabled", "active", …);
  // absent when systemctl was not asked or gave no answer.
  std::optional<std::string> enabled;
  std::optional<std::string> active;
  // Whether the unit's command line lets the agent suspend the machine again after a check-in
  // that its own alarm woke it for: false when it carries "--no-return-to-sleep"; absent when
  // systemctl showed no command line.
  std::optional<bool> returnsToSleep;

  bool operator==(const ServiceState&) const = default;
};

struct User {
  std::uint32_t uid = 0;
  std::string name;  // from the password database; empty when it has no entry

  bool operator==(const User&) const = default;
};

// torvo-relay.service on this machine, as systemd runs it.
struct RelayService {
  // The answer of `systemctl is-active`; absent when systemctl gave none.
  std::optional<std::string> active;
  // The HOST:PORT of its https listener (its command line's --listen-tls); absent when it
  // serves http only or systemctl showed no command line.
  std::optional<std::string> tlsListen;

  bool operator==(const RelayService&) const = default;
};

enum class WakeOnLan {
  on,            // supports magic-packet wakes and has them switched on
  off,           // supports them, switched off
  notSupported,  // the driver offers no magic-packet wake
  needsRoot,     // the kernel reads the setting only for a privileged caller
  unreadable,    // any other failure; see `detail`
};

struct WiredInterface {
  std::string name;
  WakeOnLan wakeOnLan = WakeOnLan::unreadable;
  std::string detail;  // why the setting could not be read; empty otherwise

  bool operator==(const WiredInterface&) const = default;
};

// Success, or why not in a few words.
using Outcome = std::expected<void, std::string>;

class Machine {
 public:
  virtual ~Machine() = default;

  virtual ServiceState service() = 0;
  // The socket the app-socket check connects to.
  virtual std::filesystem::path socketPath() = 0;
  // Who owns the socket file (the user the agent runs as); none when it cannot be looked at.
  virtual std::optional<User> socketOwner() = 0;
  // The agent's answer to getStatus over that socket.
  virtual AgentClient::Result agentStatus() = 0;
  // Whether org.freedesktop.login1 answers on the system bus.
  virtual Outcome logind() = 0;
  virtual WakeClock::Probe wakeClock() = 0;
  // The relay of the agent's pairings, whole (scheme, host, port, path), as its devices file
  // keeps it; none when that file cannot be read here (only root may) or names no relay.
  virtual std::optional<std::string> agentRelay() = 0;
  // One health request to the relay at `relay` (a base URL such as "https://ntfy.sh").
  virtual Outcome relayHealth(const std::string& relay) = 0;
  // Whether `host` (a name or an address, IPv6 without brackets) is this computer: loopback,
  // its host name, or one of its own addresses.
  virtual bool onThisMachine(const std::string& host) = 0;
  // torvo-relay.service where its unit is installed here; none otherwise.
  virtual std::optional<RelayService> relayService() = 0;
  // The SHA-256 fingerprint ("AB:CD:…") of the certificate the https server at `hostPort`
  // presents, taken without trusting it; or why none could be taken.
  virtual std::expected<std::string, std::string> certificateFingerprint(
      const std::string& hostPort) = 0;
  // The user running this check, and the user at the screen (none when nobody is).
  virtual User currentUser() = 0;
  virtual std::optional<User> consoleUser() = 0;
  // The non-virtual wired interfaces with their Wake-on-LAN setting, by name.
  virtual std::vector<WiredInterface> wiredInterfaces() = 0;
};

// The exit statuses of `run`.
enum Exit { usable = 0, blocked = 1 };

// Runs every check and writes its lines, then a one-line result, to `out`. Returns `blocked`
// when a check failed (the service is not running where systemd runs, the socket is
// unreachable or refuses this user, logind or the relay is unreachable), otherwise `usable`.
// The back-to-sleep line only informs: neither setting is a fault.
int run(Machine& machine, std::ostream& out);

// The messages a day an agent sends its relay at least: a state report to each of `phones`
// confirmed phones at each scheduled check-in, every `checkInMinutes`. Commands' answers and
// reports of changes come on top.
std::int64_t dailyMessages(std::int64_t phones, std::int64_t checkInMinutes);

// The address a check on this machine connects to for a server listening on `listen`
// (HOST:PORT): the loopback address of the same family for a wildcard host.
std::string localAddress(const std::string& listen);

// The base URL the relay check asks: the agent's whole relay address when it is known and has
// the host the agent's status names, otherwise a guess from that host alone.
std::string relayURL(const std::string& relayHost, const std::optional<std::string>& agentRelay);

}  // namespace torvo::Doctor
