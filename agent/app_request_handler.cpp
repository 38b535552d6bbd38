/*
 * Turns requests from the app into changes on the agent and builds its replies. handle() first
 * clears the agent's halt for any request that changes something. GetLoginItems is read on the
 * blocking executor; every other request goes through respond(), which calls one handler per
 * request kind. The handlers edit agent_'s config, devices, state or backup directly, save the
 * matching file and often kick the agent. Two time-stamped caches hold the login items and the
 * setup status, and each setup change clears the setup cache.
 */
#include "agent/app_request_handler.h"

#include <algorithm>
#include <string>

#include "agent/agent.h"
#include "base/display_text.h"
#include "base/product.h"
#include "kit/messages.h"
#include "kit/pairing.h"
#include "kit/unix_time.h"
#include "setup/setup.h"

namespace torvo {
namespace {

using Category = AgentLog::Category;
namespace Q = AppRequests;
namespace R = AppResponses;

// Login items are reused while their age is at most 4 s, since the check at 189 uses <=; setup
// status is reused while its age is under 121 s, since the check at 244 uses <.
constexpr std::int64_t loginItemsCacheSeconds = 4;
constexpr std::int64_t setupCacheSeconds = 121;

// Joins the items with ", ": {"A", "B"} gives "A, B", and an empty list gives "".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

AppResponse ok() { return AppResponse{R::Ok{}}; }

// Runs on the blocking pool: the read may take seconds (it runs an external tool).
asio::awaitable<std::optional<std::vector<LoginItem>>> readLoginItems(SystemSettings& sys) {
  co_return sys.loginItems();
}

// Requests that only look: they never resume a halted agent.
bool onlyLooks(const AppRequest& request) {
  return std::holds_alternative<Q::GetStatus>(request.value) ||
         std::holds_alternative<Q::UndoSetup>(request.value) ||
         std::holds_alternative<Q::GetLoginItems>(request.value);
}

}  // namespace

asio::awaitable<AppResponse> AppRequestHandler::handle(AppRequest request) {
  // The clock is read once, so every step of one request sees the same time.
  const std::int64_t now = agent_.clock_();
  // Any request other than the three read-only ones clears the halt before it is dispatched, so
  // for example a SetCheckIn sent after an undo runs against a resumed agent.
  if (agent_.halted_ && !onlyLooks(request)) {
    agent_.halted_ = false;
    agent_.info(Category::app, "resuming after undo");
  }

  // Login items return early, so followRelay is not called for them.
  if (std::holds_alternative<Q::GetLoginItems>(request.value)) {
    AppResponse response = co_await loginItems(now);
    co_return response;
  }
  AppResponse response = respond(request, now);
  // A reset moves the agent to a new topic (and perhaps relay), an undo halts it, any other
  // request after an undo resumes it: the doorbell follows.
  agent_.followRelay();
  co_return response;
}

AppResponse AppRequestHandler::respond(const AppRequest& request, std::int64_t now) {
  // Request kinds with no branch here fall through to a plain Ok.
  return std::visit(
      [&](const auto& r) -> AppResponse {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Q::GetStatus>) return AppResponse{R::Status{status(now)}};
        else if constexpr (std::is_same_v<T, Q::SetCheckIn>) return setCheckIn(r.minutes, now);
        else if constexpr (std::is_same_v<T, Q::AddDevice>) return addDevice(now);
        else if constexpr (std::is_same_v<T, Q::CancelPairing>) return cancelPairing(r.kid);
        else if constexpr (std::is_same_v<T, Q::RemoveDevice>) return removeDevice(r.kid);
        else if constexpr (std::is_same_v<T, Q::ResetPairing>) return resetPairing();
        else if constexpr (std::is_same_v<T, Q::WakeNow>) return wakeNow(r.hours, now);
        else if constexpr (std::is_same_v<T, Q::EndWake>) return endWake(now);
        else if constexpr (std::is_same_v<T, Q::CheckInNow>) return checkInNow();
        else if constexpr (std::is_same_v<T, Q::ApplySetup>) return applySetup(r.choices, now);
        else if constexpr (std::is_same_v<T, Q::NoteUserChange>) return noteUserChange(r.change, now);
        else if constexpr (std::is_same_v<T, Q::UndoSetup>) return undoSetup();
        else return ok();
      },
      request.value);
}

// Changes no state; it only wakes the agent's loop.
AppResponse AppRequestHandler::checkInNow() {
  agent_.info(Category::app, "check in now (from the menu)");
  agent_.kick();
  return ok();
}

AppResponse AppRequestHandler::setCheckIn(std::int64_t minutes, std::int64_t now) {
  // The config is saved first, and then the wake chain is rebuilt from the new interval. The log
  // shows the value read back from config_, which can differ from minutes if setCheckInMinutes
  // adjusts it.
  agent_.config_.setCheckInMinutes(minutes);
  agent_.saveConfig();
  agent_.ensureWakeChain(now);
  agent_.saveState();
  agent_.info(Category::app,
              "check-in interval now " + std::to_string(agent_.config_.checkInMinutes()) + " min (on the Mac)");
  agent_.kick();
  return ok();
}

AppResponse AppRequestHandler::addDevice(std::int64_t now) {
  DevicesFile& devices = agent_.devices_;
  // Expired entries are pruned first so they don't count toward maxDevices.
  devices.pruneExpired(now);
  if (devices.devices.size() >= DevicesFile::maxDevices) {
    return AppResponse{R::Refused{"You can pair up to " + std::to_string(DevicesFile::maxDevices) +
                                  " phones. Remove one first."}};
  }
  // The relay is checked before a key is generated; building the link can still fail, which the
  // check at 115 catches.
  if (!devices.relayURL()) return AppResponse{R::Refused{"The relay address isn't valid."}};

  const Pairing pairing = Pairing::generate(
      devices.relay, devices.topic, DisplayText::clean(agent_.power_.macName(), Limits::nameLengthMax, "Mac"));
  const auto link = pairing.url();
  if (!link) return AppResponse{R::Refused{"The relay address isn't valid."}};

  // The new key is stored unconfirmed, with a placeholder name and no lastSeen. Cutting the poll
  // wait short lets the pairing checks start at once.
  devices.devices.push_back(PairedDevice{pairing.keyID, pairing.keyData, "New device", now, std::nullopt});
  agent_.saveDevices();
  agent_.info(Category::app, "new pairing code " + pairing.keyID + " (expires in 5 min; checking every " +
                                 std::to_string(agent_.options_.pairingPollSeconds) + " s until then)");
  agent_.cancelPollWait();
  // The reported expiry is now plus Engine::pairingLifetime.
  return AppResponse{R::Pairing{*link, pairing.keyID, UnixTime::addSeconds(now, Engine::pairingLifetime)}};
}

AppResponse AppRequestHandler::cancelPairing(const std::string& kid) {
  DevicesFile& devices = agent_.devices_;
  const PairedDevice* device = devices.key(kid);
  // Only unconfirmed entries can be cancelled. An unknown or already confirmed kid is ignored, and
  // Ok is still returned.
  if (device != nullptr && !device->isConfirmed()) {
    std::erase_if(devices.devices, [&](const PairedDevice& d) { return d.kid == kid; });
    agent_.saveDevices();
    agent_.info(Category::app, "pairing code " + kid + " cancelled");
  }
  return ok();
}

AppResponse AppRequestHandler::removeDevice(const std::string& kid) {
  DevicesFile& devices = agent_.devices_;
  const PairedDevice* device = devices.key(kid);
  if (device != nullptr) {
    // The name is copied before erase_if, because device points into the vector being erased. Only
    // a confirmed device's name is logged.
    const std::optional<std::string> name =
        device->isConfirmed() ? std::optional<std::string>(device->name) : std::nullopt;
    std::erase_if(devices.devices, [&](const PairedDevice& d) { return d.kid == kid; });
    agent_.saveDevices();
    agent_.info(Category::app, "removed device " + AgentLog::device(kid, name));
  }
  return ok();
}

AppResponse AppRequestHandler::resetPairing() {
  // Replaces every device and the relay with a fresh file on the initial relay and a new random
  // topic. The last message id and reported state are cleared so nothing tracked on the old topic
  // carries over.
  agent_.devices_ = DevicesFile(agent_.options_.initialRelay, Pairing::randomTopic());
  agent_.state_.lastNtfyID.reset();
  agent_.state_.lastReportedState.reset();
  agent_.saveDevices();
  agent_.saveState();
  agent_.info(Category::app, "removed all devices and moved to a new topic");
  return ok();
}

AppResponse AppRequestHandler::wakeNow(std::int64_t hours, std::int64_t now) {
  // A low battery refuses the request before any state changes.
  if (const auto low = agent_.batteryAtFloor()) {
    agent_.info(Category::app, "Wake from this Mac refused: battery at " + std::to_string(*low) + " %");
    return AppResponse{R::Refused{Engine::lowBatteryNote(*low)}};
  }
  AgentStateFile& state = agent_.state_;
  // now is passed for both time arguments, and the wake is recorded as coming from "this Mac".
  Engine::wake(state, hours, WakeRecord{"this Mac", now, std::nullopt}, now, now);
  agent_.info(Category::app, "Wake from this Mac until " + agent_.hhmm(*state.awakeUntil));
  agent_.power_.declareUserActivity();
  agent_.applyHold(now);
  agent_.saveState();
  agent_.kick();
  return ok();
}

AppResponse AppRequestHandler::endWake(std::int64_t now) {
  AgentStateFile& state = agent_.state_;
  // The wake ends only while awake and when wakeSentAt is unset or not in the future; setting
  // awakeUntil to now ends it. Either way the hold is reapplied, state is saved and the agent is
  // kicked.
  if (Engine::isAwake(state, now) && (!state.wakeSentAt || *state.wakeSentAt <= now)) {
    state.awakeUntil = now;
    agent_.info(Category::app, "End Wake from this Mac");
  } else {
    agent_.info(Category::app, "End Wake from this Mac: no Wake to end");
  }
  agent_.applyHold(now);
  agent_.saveState();
  agent_.kick();
  return ok();
}

asio::awaitable<AppResponse> AppRequestHandler::loginItems(std::int64_t now) {
  // Example: items cached at 100 are reused at 104, but read again at 105.
  if (loginItemsCache_ && now - loginItemsCache_->first <= loginItemsCacheSeconds) {
    co_return AppResponse{R::LoginItems{loginItemsCache_->second}};
  }
  // The awaited operation is built outside the co_await expression (g++ 12 mishandles
  // temporaries there).
  auto read = asio::co_spawn(blocking_, readLoginItems(sys_), asio::use_awaitable);
  std::optional<std::vector<LoginItem>> items = co_await std::move(read);
  // An empty optional is cached too, so it is served for the next 4 s.
  loginItemsCache_ = std::pair{now, items};
  co_return AppResponse{R::LoginItems{std::move(items)}};
}

AppResponse AppRequestHandler::applySetup(const SetupChoices& choices, std::int64_t now) {
  // apply receives the current backup and returns an updated one, which is saved even when some
  // items failed.
  Setup::Applied applied = Setup::apply(choices, sys_, agent_.backup_, now);
  agent_.backup_ = std::move(applied.backup);
  agent_.saveBackup();
  // Clearing the cache makes the next status call recompute the setup status.
  setupCache_.reset();
  if (applied.failed.empty()) {
    agent_.info(Category::app, "setup applied");
    return ok();
  }
  const std::string failures = joined(applied.failed);
  agent_.info(Category::app, "setup applied; failed: " + failures);
  // Example: failures "A, B" give "Couldn't change: A, B.".
  return AppResponse{R::Refused{"Couldn't change: " + failures + "."}};
}

AppResponse AppRequestHandler::noteUserChange(const UserChange& change, std::int64_t now) {
  agent_.backup_ = Setup::record(change, agent_.backup_, now);
  agent_.saveBackup();
  setupCache_.reset();
  return ok();
}

AppResponse AppRequestHandler::undoSetup() {
  std::optional<Backup>& backup = agent_.backup_;
  AgentStateFile& state = agent_.state_;
  // With no backup the result is empty, so nothing is restored, yet the agent still halts below.
  const UndoResult result = backup ? Setup::undo(*backup, sys_) : UndoResult{};
  // Halting cancels every scheduled wake, releases the awake hold and clears the wake fields in
  // state before saving. Read-only requests leave the halt in place (see onlyLooks).
  agent_.halted_ = true;
  agent_.power_.cancelAllWakes();
  agent_.power_.releaseAwake();
  agent_.holdingUntil_.reset();
  state.scheduledWake.reset();
  state.awakeUntil.reset();
  state.wakeSentAt.reset();
  agent_.saveState();
  // The backup is kept if any item failed, so a later undo can try again.
  if (result.failed.empty()) {
    backup.reset();
    agent_.files_.removeBackup();
  }
  setupCache_.reset();
  agent_.info(Category::app, "undo: restored " + std::to_string(result.restored.size()) + ", failed " +
                                 std::to_string(result.failed.size()));
  return AppResponse{R::Undone{result}};
}

SetupStatus AppRequestHandler::setupStatus(std::int64_t now) {
  // Example: a status cached at 100 is reused up to 220 and recomputed at 221.
  if (setupCache_ && now - setupCache_->first < setupCacheSeconds) return setupCache_->second;
  SetupStatus status = Setup::status(sys_, agent_.backup_);
  setupCache_ = std::pair{now, status};
  return status;
}

AgentStatus AppRequestHandler::status(std::int64_t now) {
  const AgentStateFile& state = agent_.state_;
  const DevicesFile& devices = agent_.devices_;
  AgentStatus status;
  status.version = std::string(Product::version);
  status.simulate = agent_.options_.simulate;
  // awakeUntil is reported only while the agent is awake, and a past deadline is left out.
  if (Engine::isAwake(state, now)) status.awakeUntil = state.awakeUntil;
  status.wokenBy = state.wokenBy;
  status.lastPhoneWake = state.lastPhoneWake;
  status.lastCheckIn = state.lastCheckIn;
  status.nextCheckIn = state.scheduledWake;
  const PowerSource source = agent_.power_.powerSource();
  status.battery = source.battery;
  status.charging = source.charging;
  status.onCharger = source.onCharger;
  status.config = agent_.config_;
  for (const auto& device : devices.devices) {
    status.devices.push_back(DeviceInfo{device.kid, device.name, device.pairedAt, device.lastSeen});
  }
  const auto url = devices.relayURL();
  // Falls back to the raw relay string when it doesn't parse or has an empty host.
  status.relayHost = url && url->host && !url->host->empty() ? *url->host : devices.relay;
  status.relayReachable = state.relayReachable;
  // A skew beyond 300 in either direction is flagged; exactly ±300 is not.
  status.clockLooksWrong = state.relaySkew && (*state.relaySkew > 300 || *state.relaySkew < -300);
  status.drops = state.drops;
  // This may return a cached value, up to 120 s old.
  status.setup = setupStatus(now);
  status.macName = agent_.power_.macName();
  return status;
}

}  // namespace torvo
