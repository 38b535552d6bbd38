// LocalMachine: the Doctor's probes on this computer. It asks systemctl about the unit and its
// command line (through ToolRunner, with a time limit), sends getStatus over the app socket and
// looks up who owns that socket file, reads a logind property over sd-bus, looks at the clocks
// under /sys/class/rtc, sends one health request to the relay, reads the relay's whole address
// from the agent's devices file where this user may, asks sd-login for the console user and
// reads each wired interface's Wake-on-LAN setting with the SIOCETHTOOL ioctl. Every probe
// blocks its caller for at most a few seconds and reports failure as a value. The folders it
// looks in are `Places`, so tests can point them elsewhere. It tells this computer's own names
// and addresses (getifaddrs, the host name, the resolver) and takes the certificate a local
// https server presents with libcurl, without trusting it. Use one instance from one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/doctor.h"

namespace torvo::Doctor {

class LocalMachine : public Machine {
 public:
  static constexpr std::int64_t systemctlTimeout = 10;
  static constexpr std::int64_t socketTimeout = 5;
  static constexpr std::int64_t relayTimeout = 5;

  struct Places {
    std::filesystem::path socket;
    std::vector<std::filesystem::path> unitFolders = {
        "/lib/systemd/system", "/usr/lib/systemd/system", "/etc/systemd/system"};
    // Present exactly when systemd is the service manager.
    std::filesystem::path systemdRuntime = "/run/systemd/system";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path rtc = "/sys/class/rtc";
    std::filesystem::path net = "/sys/class/net";
    // The agent's devices file, which names its relay whole; empty when the agent checked is
    // not the root service.
    std::filesystem::path devices;
  };

  explicit LocalMachine(Places places) : places_(std::move(places)) {}

  ServiceState service() override;
  std::filesystem::path socketPath() override { return places_.socket; }
  std::optional<User> socketOwner() override;
  AgentClient::Result agentStatus() override;
  Outcome logind() override;
  WakeClock::Probe wakeClock() override;
  std::optional<std::string> agentRelay() override;
  Outcome relayHealth(const std::string& relay) override;
  bool onThisMachine(const std::string& host) override;
  std::optional<RelayService> relayService() override;
  std::expected<std::string, std::string> certificateFingerprint(const std::string& hostPort) override;
  User currentUser() override;
  std::optional<User> consoleUser() override;
  std::vector<WiredInterface> wiredInterfaces() override;

  // The arguments after the program name of the last command that `systemctl show
  // --property=ExecStart --value` printed: one "{ path=… ; argv[]=PROGRAM ARG… ; … }" per line,
  // the arguments joined by single spaces. None when it printed no command.
  static std::optional<std::vector<std::string>> execStartArguments(const std::string& shown);

  // The word after the first `option` among `arguments` ("--name VALUE"); none when absent.
  static std::optional<std::string> optionValue(const std::vector<std::string>& arguments,
                                                const std::string& option);

  // The Wake-on-LAN setting of one interface, read with ETHTOOL_GWOL.
  static WiredInterface readWakeOnLan(const std::string& name);

 private:
  // The unit file `name` in one of the unit folders, if any.
  std::optional<std::filesystem::path> unitFile(std::string_view name) const;
  // The first line of `systemctl VERB UNIT`.
  std::optional<std::string> systemctl(const std::string& verb, std::string_view unit) const;
  // The arguments of the command that starts `unit` (see `execStartArguments`).
  std::optional<std::vector<std::string>> unitArguments(std::string_view unit) const;

  Places places_;
};

}  // namespace torvo::Doctor
