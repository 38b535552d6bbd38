// agent/ (torvo_agent): the agent's core: this check-in cycle, the message engine, the relay
// transport, the handling of app requests, the runtime and the command line. It builds on
// app_socket, setup, power, model, base and kit.
//
// Agent: the heart of the service. It owns the device list, the computer's one setting and the
// persisted state, and runs the check-in cycle: look at the relay, read what the phones sent,
// apply it through the Engine, hold or release the computer, report to the phones, keep the
// next scheduled system wake in place, and save; the desktop app's requests go to its
// AppRequestHandler. Concurrent check-in triggers merge: at most one check-in runs, and any
// number of arrivals during it cost one more pass. While the relay is reachable the agent
// follows its topic's stream through a Doorbell: a message it did not publish itself starts a
// check-in at once. While the relay has asked to slow down (see RelayTransport::slowedUntil) a
// check-in does its local work but sends the relay nothing, and a report it owed goes at the
// first check-in after the wait.
// Every operation runs on the agent's thread (the io_context the executor belongs to); its
// suspension points are the co_awaits on the relay and on other check-ins. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "agent/app_request_handler.h"
#include "agent/command_line.h"
#include "agent/doorbell.h"
#include "agent/engine.h"
#include "agent/recent_ids.h"
#include "agent/relay.h"
#include "agent/with_timeout.h"
#include "app_socket/ipc.h"
#include "base/agent_log.h"
#include "base/paths.h"
#include "kit/envelope.h"
#include "model/model.h"
#include "model/model_store.h"
#include "model/setup_records.h"
#include "power/power.h"
#include "setup/system_settings.h"

namespace torvo {

// Why a check-in runs. `message`: the doorbell heard a message on the relay; like the timer it
// goes straight to the poll while the relay is known reachable and forces no report.
enum class Trigger { launch, systemWake, timer, app, message };

std::string_view toText(Trigger trigger);   // "launch", "system wake", "timer", "app", "message"
std::string_view labelOf(Trigger trigger);  // the check-in line's label: "scheduled" for timer

class Agent {
 public:
  // Makes the relay connection of one check-in from a relay URL and a topic.
  using MakeRelay =
      std::function<std::unique_ptr<RelayTransport>(const std::string& relay, const std::string& topic)>;
  using Clock = std::function<std::int64_t()>;

  static constexpr double sendTimeout = 15;
  // How many seconds before the scheduled wake a system wake still counts as that check-in.
  static constexpr std::int64_t earlyWakeSeconds = 5;
  // How many ids of its own publishes the agent remembers to tell its own events from the phones'.
  static constexpr std::size_t ownEventsKept = 256;

  // Prepares the folders and loads the files; throws the file store's, the decoder's or the
  // system's error (start-up then refuses to start). `doorbell`, when given, must outlive the
  // agent; without one the agent checks in on its other triggers alone.
  Agent(asio::any_io_executor executor, AgentPaths paths, PowerControl& power,
        SystemSettings& sys, AgentLog& log, AgentOptions options, MakeRelay makeRelay,
        Clock clock, Doorbell* doorbell = nullptr);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs or joins a check-in; returns once a check-in that began after this call has finished,
  // or at once while halted. Never throws: a pass that fails is logged and the cycle goes on.
  // A pass stops where it resumes from a relay call into a halted agent, and takes in nothing
  // from a relay topic that a pairing reset left while it waited.
  asio::awaitable<void> checkIn(Trigger trigger);
  // Starts an app check-in without waiting for it.
  void kick();
  // The doorbell heard the message event `eventID`: unless the agent published it itself,
  // starts a message check-in, or, while a check-in runs, one more pass after it (decided once
  // the pass's own publishes have told their ids). A pass the rings start begins at least
  // `options.ringSpacing` after the one they started before; the rings in between merge into it.
  void ring(const std::string& eventID);

  // Seconds until the next timer check-in: the pairing pace while a pairing code is open.
  std::int64_t nextPollDelay(std::optional<std::int64_t> now = std::nullopt) const;
  // Sleeps until the next timer check-in is due, or until cancelPollWait().
  asio::awaitable<void> waitForNextPoll();
  // Ends the current timer wait early.
  void cancelPollWait();

  // The orderly stop: cancels the agent's wakes, releases any hold, saves the state.
  void stop();

  // The machine is about to sleep, with at most `limit` seconds to go. A running Wake ends
  // (a machine put to sleep by a person, the lid or the battery must not wake at its next
  // check-in and hold itself awake), the state is saved and every confirmed phone gets a state
  // report within the limit; one that does not go out in time goes at the next check-in.
  // Without a Wake, or while halted, nothing happens. Never throws.
  asio::awaitable<void> prepareForSleep(double limit);

  // Makes the power hold match the Wake; ends a Wake that has run out.
  void applyHold(std::int64_t now);
  // The charge while the battery floor stops Wakes (Engine::atBatteryFloor), read now.
  std::optional<std::int64_t> batteryAtFloor();
  // Keeps exactly one scheduled system wake at the next check-in time.
  void ensureWakeChain(std::int64_t now);
  // Seals `message` for each recipient in turn and publishes it; true when every send worked.
  // Once the relay asks to slow down, the rest are held back (and false returned).
  asio::awaitable<bool> publish(RelayTransport& relay, const Message& message,
                                const std::vector<std::string>& kids, double timeout);
  // The log text of an accepted phone message, given the state after the whole batch.
  static std::string describe(const Inbound& inbound, const AgentStateFile& state,
                              const Calendar& calendar);

  // The facts a state report needs.
  MacFacts currentFacts();

  // Handles one request of the desktop app (AppRequestHandler::handle); never throws
  // (failures are `refused` answers).
  asio::awaitable<AppResponse> handle(AppRequest request) { return requests_.handle(std::move(request)); }

  const DevicesFile& devices() const { return devices_; }
  const AgentConfig& config() const { return config_; }
  const AgentStateFile& state() const { return state_; }
  const std::optional<Backup>& backup() const { return backup_; }
  bool halted() const { return halted_; }
  const AgentOptions& options() const { return options_; }

  void saveDevices();
  void saveConfig();
  void saveState();
  void saveBackup();

 private:
  // The app's requests act on the agent's files, hold, schedule and check-ins directly.
  friend class AppRequestHandler;

  // The relay asked to slow down; `until` when the transport knows the end of the wait.
  struct SlowDown {
    std::optional<std::int64_t> until;
  };

  // What one pass of the check-in has learnt so far, handed on from phase to phase.
  struct Pass {
    Trigger trigger;
    // A report goes out whatever changed.
    bool force = false;
    // A timer or message pass: it holds nothing and, while the relay is known reachable, goes
    // straight to the poll.
    bool frequent = false;
    std::int64_t now = 0;
    // The scheduled check-in time has come.
    bool due = false;
    // The relay and topic the pass's connection was made for, and the connection (none for a
    // relay URL that does not parse).
    std::string relayURL;
    std::string topic;
    std::unique_ptr<RelayTransport> relay;
    std::optional<SlowDown> slowDown;
    bool reachable = false;
    std::optional<std::int64_t> skew;
    // The relay or topic changed while the pass waited (a pairing reset).
    bool stale = false;
    // The poll answered; `inbound` is what it brought.
    bool read = false;
    std::vector<Inbound> inbound;

    bool movedFrom(const DevicesFile& devices) const {
      return devices.relay != relayURL || devices.topic != topic;
    }
  };

  // One pass of the check-in, phase by phase. An undo while the pass waits on the relay stops
  // it where it resumes: the phases that wait say so by returning false, and the pass then
  // schedules, reads, holds, sends and saves nothing more.
  asio::awaitable<void> runCheckIn(Trigger trigger, bool force);
  // Drops the pairing codes that expired unused.
  void dropExpiredCodes(std::int64_t now);
  // Keeps the scheduled system wake in place; returns whether the scheduled check-in is due.
  bool keepSchedule(Trigger trigger, std::int64_t now);
  // Makes the pass's relay connection for the relay and topic of this moment.
  void openRelay(Pass& pass);
  // Learns whether the relay is reachable (asking its health unless a frequent pass already
  // knows) and records it.
  asio::awaitable<bool> checkRelay(Pass& pass);
  // Polls the relay when it is reachable and takes in what the phones sent.
  asio::awaitable<bool> readRelay(Pass& pass);
  // Logs the pass's line and applies what it read.
  Engine::Handled applyRead(const Pass& pass);
  // Sends the acknowledgements and, when something changed or is owed, the state report.
  asio::awaitable<bool> answerPhones(const Pass& pass, const Engine::Handled& handled);

  // Waits until a pass the rings start may begin: `ringSpacing` after the last one. Another
  // trigger ends the wait early.
  asio::awaitable<void> spaceRingPass();
  // Opens the events of a successful poll, confirms new devices and records the read.
  std::vector<Inbound> takeIn(const std::vector<NtfyEvent>& events, std::int64_t now);
  void logCheckIn(Trigger trigger, bool read, std::size_t requests, const std::optional<SlowDown>& slowDown);
  // The end of the relay's wait when it lies after `now`.
  static std::optional<std::int64_t> waitOf(const RelayTransport& relay, std::int64_t now);
  // Points the doorbell at the current relay and topic while the relay is reachable and the
  // agent not halted; stops it otherwise.
  void followRelay();
  // Whether a ring heard during the pass that just ended was a message from elsewhere.
  bool takeRings();
  // Handles the inbound messages and brings the setting, the hold and the schedule up to date.
  Engine::Handled apply(const std::vector<Inbound>& inbound, std::int64_t now);
  // Ends the running Wake now, as an End from the computer does, logging `why` first.
  void endWakeNow(const std::string& why, std::int64_t now);
  // The state report for every confirmed phone; false when a send failed.
  asio::awaitable<bool> report(RelayTransport& relay, std::int64_t now);
  std::vector<std::string> confirmedKids() const;
  void info(AgentLog::Category category, const std::string& message) { log_.info(category, message); }
  std::string hhmm(std::int64_t t) const { return options_.calendar.clock(t); }

  asio::any_io_executor executor_;
  AgentPaths paths_;
  PowerControl& power_;
  AgentLog& log_;
  AgentOptions options_;
  MakeRelay makeRelay_;
  Clock clock_;
  Doorbell* doorbell_;
  ModelStore files_;

  DevicesFile devices_;
  AgentConfig config_;
  AgentStateFile state_;
  std::optional<Backup> backup_;

  bool running_ = false;
  bool again_ = false;
  // A message check-in is on its way (spawned, not yet begun): further rings merge into it.
  bool ringStarting_ = false;
  std::chrono::steady_clock::time_point lastRingPass_{};
  std::shared_ptr<asio::steady_timer> ringWait_;
  // The state as last written, so that a pass that changed nothing writes nothing.
  std::optional<AgentStateFile> savedState_;
  bool forceReport_ = false;
  // A report was due while the relay asked to slow down: the next pass that reads sends one.
  bool reportOwed_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
  bool halted_ = false;
  std::optional<std::int64_t> holdingUntil_;
  std::shared_ptr<asio::steady_timer> pollWait_;
  // The ids of the agent's own publishes, to tell its own events on the stream from the phones'.
  RecentIDs ownEvents_{ownEventsKept};
  // Rings heard while a check-in ran, judged when its pass ends; `ringsOverflowed_` when more
  // came than are kept.
  std::vector<std::string> pendingRings_;
  bool ringsOverflowed_ = false;
  // Last, so that it goes first: its login-items thread stops before the rest of the agent.
  AppRequestHandler requests_;
};

}  // namespace torvo
