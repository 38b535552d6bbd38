// torvo-agent: the service's executable. `main` reads in the order it runs: the command line,
// the refusals, the log, power and peer policy, the system settings, then the service (the
// agent loading its files, the app socket, the runtime), which gets the main thread.
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/agent.h"
#include "agent/back_to_sleep.h"
#include "agent/before_sleep.h"
#include "agent/command_line.h"
#include "agent/doorbell.h"
#include "agent/relay.h"
#include "agent/relay_pace.h"
#include "agent/runtime.h"
#include "agent/worker_pool.h"
#include "app_socket/peer_policy.h"
#include "app_socket/socket_server.h"
#include "base/agent_log.h"
#include "base/file_store.h"
#include "base/paths.h"
#include "base/product.h"
#include "kit/unix_time.h"
#include "platform/linux/linux_system_settings.h"
#include "platform/linux/logind_sleep.h"
#include "platform/linux/logind_sleep_delay.h"
#include "platform/linux/network_route.h"
#include "platform/linux/power_linux_platform.h"
#include "platform/linux/wake_clock.h"
#include "platform/linux/wake_notifications.h"
#include "power/power_system.h"
#include "power/simulated_power.h"
#if defined(__APPLE__)
#include "mac/real_system_settings.h"
#endif

using namespace torvo;

namespace {

using Category = AgentLog::Category;

std::string describe(const std::exception& error) { return error.what(); }

// A path from the command line made absolute before anything is created from it. An empty
// path, or a relative one while the working folder cannot be read, has no absolute form and
// is refused.
std::filesystem::path absolutePath(std::string_view option, const std::string& value) {
  if (value.empty()) fail(std::string(option) + " needs a path");
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(value, error);
  if (error) fail(std::string(option) + " " + value + ": " + error.message());
  return path;
}

// The command line read into Args; a printing option prints here and ends the process with
// status 0, a refusal ends it with status 64.
Args readCommandLine(int argc, char** argv) {
  const ParsedCommandLine parsed =
      parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (const auto* print = std::get_if<PrintAndExit>(&parsed)) {
    std::fwrite(print->text.data(), 1, print->text.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) fail(refusal->message);
  return std::get<Args>(parsed);
}

// Files are created readable by everyone unless said otherwise, and a closed socket is an
// error of its write, not a signal that ends the process.
void setProcessDefaults() {
  ::umask(022);
  std::signal(SIGPIPE, SIG_IGN);
}

// Where the agent keeps its files, and in simulate mode the power file it reads.
struct Places {
  AgentPaths paths;
  std::optional<std::filesystem::path> powerFile;
};

// Refuses to start where this mode must not run, before anything is created: simulate mode
// needs a home folder and a normal user; the system service needs root and the app it serves.
Places placesAfterRefusals(const Args& args) {
  if (args.simulate) {
    if (!args.home || args.home->empty()) fail("--simulate needs --home <dir>");
    if (::getuid() == 0) fail("--simulate runs as a normal user, not root");
    Places places{AgentPaths::simulate(absolutePath("--home", *args.home)), std::nullopt};
    if (args.simPowerFile) places.powerFile = absolutePath("--sim-power-file", *args.simPowerFile);
    return places;
  }
  if (::getuid() != 0) fail("must run as root (it is a system service). For testing use --simulate.");
  if (!args.allowedClient || !args.allowedClient->ends_with(".app")) {
    fail("needs --allowed-client <path to the app>");
  }
  return Places{AgentPaths::system(), std::nullopt};
}

// The agent's log, its folder created first. The system service's log still reaches the
// system log when its folder cannot be made.
std::unique_ptr<AgentLog> openLog(const Args& args, const AgentPaths& paths) {
  if (args.simulate) {
    std::error_code ignored;
    std::filesystem::create_directories(paths.logDir, ignored);
    return std::make_unique<AgentLog>(paths.log(), true);
  }
  try {
    FileStore(0).ensureDirectory(paths.logDir, 0755);
  } catch (const std::exception&) {
    // The log then cannot write its file; the system log still gets every line.
  }
  return std::make_unique<AgentLog>(paths.log(), false);
}

// What keeps the machine awake: simulated power in simulate mode (`simulated` then points at
// it), the Linux power services for the system service.
struct Power {
  std::unique_ptr<PowerControl> control;
  SimulatedPower* simulated = nullptr;
};

Power makePower(const Args& args, const Places& places, AgentLog& log) {
  if (args.simulate) {
    auto simulated = std::make_unique<SimulatedPower>(&log, std::nullopt, std::nullopt, places.powerFile,
                                                      LinuxPowerPlatform());
    SimulatedPower* pointer = simulated.get();
    return Power{std::move(simulated), pointer};
  }
  Power power{std::make_unique<SystemPower>(log, std::make_unique<LinuxPowerPlatform>()), nullptr};
  // Scheduled wakes need a clock that can wake the machine; without one the agent still holds
  // the machine awake and checks in while it is awake.
  if (const auto clock = WakeClock::probe(); !clock.canWake) {
    log.info(Category::power, "scheduled wakes cannot wake this machine from sleep: " + clock.reason);
  }
  return power;
}

// Who may use the app socket, logged with the mode the agent starts in: in simulate mode this
// user (with --sim-client, that app with the development identifier); as the system service
// the console user running the installed app.
PeerPolicy peerPolicy(const Args& args, AgentLog& log) {
  PeerPolicy policy;
  if (args.simulate) {
    policy.uid = PeerPolicy::Exactly{::getuid()};
    if (args.simClient) {
      policy.requirement = Product::devClientRequirement();
      policy.allowedPath = *args.simClient;
    }
    log.info(Category::agent, "simulate mode: no power or system changes");
    return policy;
  }
  const bool teamSigned = PeerPolicy::selfIsTeamSigned();
  policy.uid = PeerPolicy::ConsoleUser{};
  policy.requirement = teamSigned ? Product::signedClientRequirement() : Product::devClientRequirement();
  policy.allowedPath = *args.allowedClient;
  log.info(Category::agent, "starting " + std::string(Product::version) + " (" +
                                (teamSigned ? "Team ID signed" : "dev build: identifier + path check") + ")");
  return policy;
}

// The agent's clock: the system's, moved by the power file's offset in simulate mode (the sum
// saturates, since a power file may set any offset).
Agent::Clock agentClock(SimulatedPower* simulated) {
  if (simulated == nullptr) return systemNow;
  return [simulated] { return UnixTime::addSeconds(systemNow(), simulated->clockOffset()); };
}

// The relay transport of each check-in: one worker pool, the relays' connections kept between
// check-ins, and the pace shared by every check-in's relay and the doorbell.
Agent::MakeRelay relayFactory(WorkerPool& workers, RelaySessions& sessions, RelayPace& pace) {
  auto makeRelay = [&workers, &sessions, &pace](const std::string& relay, const std::string& topic) {
    return std::unique_ptr<RelayTransport>(std::make_unique<NtfyRelay>(
        relay, topic, workers,
        NtfyRelay::Environment{.pace = &pace, .pathUsable = NetworkRoute::routeToRelay(relay)},
        sessions.forRelay(relay)));
  };
  return makeRelay;
}

// The running service: the agent on the thread that runs the io_context, with its relay
// connections, the app socket and the runtime that drives check-ins and stops on SIGTERM and
// SIGINT. Built once by `main`, on the main thread; its members go in reverse order.
class Service {
 public:
  Service(const Args& args, const AgentPaths& paths, PowerControl& power, SystemSettings& settings,
          AgentLog& log, const PeerPolicy& policy, const AgentOptions& options, const Agent::Clock& clock)
      : pace_(log, clock, options.calendar), doorbell_(io_.get_executor(), log, pace_) {
    loadAgent(paths, power, settings, log, options, clock);
    openAppSocket(paths, policy, log);
    buildRuntime(args, power, log, clock);
  }

  // Hands the main thread to the run loop until the runtime ends the process.
  void run() {
    runtime_->start();
    io_.run();
  }

 private:
  // The agent, which loads its files; a file it cannot use refuses the start.
  void loadAgent(const AgentPaths& paths, PowerControl& power, SystemSettings& settings, AgentLog& log,
                 const AgentOptions& options, const Agent::Clock& clock) {
    try {
      agent_ = std::make_unique<Agent>(io_.get_executor(), paths, power, settings, log, options,
                                       relayFactory(workers_, sessions_, pace_), clock, &doorbell_);
    } catch (const std::exception& error) {
      log.error(Category::agent, "refusing to start: " + describe(error));
      fail("refusing to start: " + describe(error));
    }
  }

  // The app socket; access is decided by the peer policy, not by file permissions. Under
  // systemd (Type=notify) the service counts as started once the socket listens; outside
  // systemd the notification does nothing.
  void openAppSocket(const AgentPaths& paths, const PeerPolicy& policy, AgentLog& log) {
    Agent& handler = *agent_;
    server_ = std::make_unique<SocketServer>(io_.get_executor(), paths.socket, policy, log,
                                             [&handler](AppRequest request) { return handler.handle(std::move(request)); });
    try {
      server_->start(0666);
    } catch (const std::exception& error) {
      log.error(Category::agent, "couldn't open the app socket: " + describe(error));
      fail("couldn't open the app socket");
    }
    sd_notify(0, "READY=1");
  }

  // The runtime: the launch check-in, the timer loop and an orderly stop. The root service
  // also sends the machine back to sleep after a resume its own alarm caused, starts a
  // check-in on every resume from suspend and, while logind's announcements can be followed,
  // holds a sleep delay lock so that it can end a running Wake and tell the phones before any
  // sleep, whoever asked for it.
  void buildRuntime(const Args& args, PowerControl& power, AgentLog& log, const Agent::Clock& clock) {
    if (!args.simulate) {
      backToSleep_ = std::make_unique<BackToSleep>(*agent_, power, sleepPlatform_, log, clock, !args.noReturnToSleep);
    }
    SocketServer& server = *server_;
    runtime_ = std::make_unique<Runtime>(io_, *agent_, log, [&server] {
      sd_notify(0, "STOPPING=1");
      server.stop();
    }, [](int status) {
      std::fflush(nullptr);
      ::_exit(status);
    }, backToSleep_.get());
    if (args.simulate) return;
    beforeSleep_ = std::make_unique<BeforeSleep>(io_.get_executor(), *agent_, sleepDelay_, log);
    Runtime& runtime = *runtime_;
    wakes_ = std::make_unique<WakeNotifications>(io_, log, [&runtime, clock](const WakeEvidence& woke) {
      runtime.onWake(Resume{clock(), woke.grown, woke.clock});
    });
    BeforeSleep& beforeSleep = *beforeSleep_;
    wakes_->setOnSleep([&beforeSleep](bool goingToSleep) { beforeSleep.onPrepareForSleep(goingToSleep); });
    if (wakes_->start()) beforeSleep_->start();
  }

  asio::io_context io_;
  WorkerPool workers_{2};
  RelaySessions sessions_;
  RelayPace pace_;
  RelayDoorbell doorbell_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<SocketServer> server_;
  LogindSleep sleepPlatform_;
  std::unique_ptr<BackToSleep> backToSleep_;
  std::unique_ptr<Runtime> runtime_;
  LogindSleepDelay sleepDelay_;
  std::unique_ptr<BeforeSleep> beforeSleep_;
  std::unique_ptr<WakeNotifications> wakes_;
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = readCommandLine(argc, argv);
  setProcessDefaults();
  const Places places = placesAfterRefusals(args);
  const std::unique_ptr<AgentLog> log = openLog(args, places.paths);
  const Power power = makePower(args, places, *log);
  const PeerPolicy policy = peerPolicy(args, *log);
  // System settings: in simulate mode a dry run that only logs what it would run. On Linux the
  // setup's commands are carried out with ethtool, NetworkManager and apt in place of the Mac's
  // tools.
#if defined(__APPLE__)
  RealSystemSettings settings(*log, args.simulate);
#else
  LinuxSystemSettings settings(*log, args.simulate, LinuxSystemSettings::systemHost(places.paths.dataDir));
#endif
  const AgentOptions options = makeOptions(args, Calendar::current());
  Service service(args, places.paths, *power.control, settings, *log, policy, options,
                  agentClock(power.simulated));
  service.run();
  return 0;
}
