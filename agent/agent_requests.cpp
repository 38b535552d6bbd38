// The agent's handling of the desktop app's requests.
#include <algorithm>
#include <cstdlib>

#include "agent/agent.h"
#include "base/display_text.h"
#include "base/product.h"
#include "kit/pairing.h"
#include "kit/url.h"
#include "setup/setup.h"

namespace torvo {
namespace {

using Category = AgentLog::Category;
namespace Q = AppRequests;
namespace R = AppResponses;

// Bounds the cached login-item list in loginItems, inclusively: a list read at t=100 is served
// again at t=104 and read afresh at t=105.
constexpr std::int64_t loginItemsCacheSeconds = 4;
// Bounds setupStatus's cache, exclusively: a status computed at t=0 is reused up to t=120 and
// recomputed at t=121. applySetup, noteUserChange and undoSetup drop the cache early, so their
// changes show at once.
constexpr std::int64_t setupCacheSeconds = 121;

// Puts ", " before every item but the first, e.g. {"a", "b"} gives "a, b"; an empty vector gives
// an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

AppResponse ok() { return AppResponse{R::Ok{}}; }

// Runs on the blocking pool: the read may take seconds (it runs an external tool).
asio::awaitable<std::optional<std::vector<LoginItem>>> readLoginItems(SystemSettings& sys) {
  // Wrapped as a coroutine only so loginItems can co_spawn it on the blocking executor; a nullopt
  // from the read passes straight through.
  co_return sys.loginItems();
}

// Requests that only look: they never resume a halted agent.
bool onlyLooks(const AppRequest& request) {
  // Only these three leave halted_ set. Every other request, including any alternative that
  // respond answers with a bare Ok, resumes the agent in handle.
  return std::holds_alternative<Q::GetStatus>(request.value) ||
         std::holds_alternative<Q::UndoSetup>(request.value) ||
         std::holds_alternative<Q::GetLoginItems>(request.value);
}

}  // namespace

asio::awaitable<AppResponse> Agent::handle(AppRequest request) {
  // Read once, so the halt check, the handler and any cache stamp all use the same time.
  const std::int64_t now = clock_();
  // The resume comes before dispatch, so a CheckInNow right after an undo both clears the halt and
  // gets its kicked pass.
  if (halted_ && !onlyLooks(request)) {
    halted_ = false;
    info(Category::app, "resuming after undo");
  }

  // The only request that awaits (a blocking read). It returns before followRelay, so it leaves
  // the doorbell as it is.
  if (std::holds_alternative<Q::GetLoginItems>(request.value)) {
    AppResponse response = co_await loginItems(now);
    co_return response;
  }
  AppResponse response = respond(request, now);
  // A reset moves the agent to a new topic (and perhaps relay), an undo halts it, any other
  // request after an undo resumes it: the doorbell follows.
  followRelay();
  co_return response;
}

AppResponse Agent::respond(const AppRequest& request, std::int64_t now) {
  // Each branch is compiled only for its own alternative. An alternative with no branch falls to
  // the final else and is answered Ok with no change.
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
        else if constexpr (std::is_same_v<T, Q::CheckInNow>) {
          info(Category::app, "check in now (from the menu)");
          // Only asks for a check-in; the pass itself runs elsewhere and this returns at once.
          kick();
          return ok();
        } else if constexpr (std::is_same_v<T, Q::ApplySetup>) return applySetup(r.choices, now);
        else if constexpr (std::is_same_v<T, Q::NoteUserChange>) return noteUserChange(r.change, now);
        else if constexpr (std::is_same_v<T, Q::UndoSetup>) return undoSetup();
        else return ok();
      },
      request.value);
}

AppResponse Agent::setCheckIn(std::int64_t minutes, std::int64_t now) {
  // The config may adjust the value (40 becomes 30), so the log reads it back instead of printing
  // the request. The wake chain is re-armed for the new interval and the state saved, since
  // scheduledWake may have moved.
  config_.setCheckInMinutes(minutes);
  saveConfig();
  ensureWakeChain(now);
  saveState();
  info(Category::app, "check-in interval now " + std::to_string(config_.checkInMinutes()) + " min (on the Mac)");
  kick();
  return ok();
}

AppResponse Agent::addDevice(std::int64_t now) {
  // Pruning first lets expired, unused codes free their slots. Pending codes count toward
  // maxDevices just as paired phones do.
  devices_.pruneExpired(now);
  if (devices_.devices.size() >= DevicesFile::maxDevices) {
    return AppResponse{R::Refused{"You can pair up to " + std::to_string(DevicesFile::maxDevices) +
                                  " phones. Remove one first."}};
  }
  // Checked before a pairing is generated, so a bad relay leaves no pending entry; a failing url()
  // below is refused with the same text.
  if (!devices_.relayURL()) return AppResponse{R::Refused{"The relay address isn't valid."}};

  const Pairing pairing =
      Pairing::generate(devices_.relay, devices_.topic, DisplayText::clean(power_.macName(), 64, "Mac"));
  const auto link = pairing.url();
  if (!link) return AppResponse{R::Refused{"The relay address isn't valid."}};

  // Stored unconfirmed under a placeholder name, so cancelPairing can still drop it until a phone
  // confirms it.
  devices_.devices.push_back(PairedDevice{pairing.keyID, pairing.keyData, "New device", now, std::nullopt});
  saveDevices();
  info(Category::app, "new pairing code " + pairing.keyID + " (expires in 5 min; checking every " +
                          std::to_string(options_.pairingPollSeconds) + " s until then)");
  // Cuts the current wait between polls short, so the quicker pace used while a code is open
  // applies at once.
  cancelPollWait();
  // Engine::addSeconds saturates: at now = int64 max − 60 the expiry is int64 max, not a wrapped
  // value.
  return AppResponse{R::Pairing{*link, pairing.keyID, Engine::addSeconds(now, Engine::pairingLifetime)}};
}

AppResponse Agent::cancelPairing(const std::string& kid) {
  const PairedDevice* device = devices_.key(kid);
  // A confirmed device or an unknown kid is left alone; the answer is Ok either way.
  if (device != nullptr && !device->isConfirmed()) {
    std::erase_if(devices_.devices, [&](const PairedDevice& d) { return d.kid == kid; });
    saveDevices();
    info(Category::app, "pairing code " + kid + " cancelled");
  }
  return ok();
}

AppResponse Agent::removeDevice(const std::string& kid) {
  const PairedDevice* device = devices_.key(kid);
  if (device != nullptr) {
    // The name is taken before the erase, which invalidates device. An unconfirmed code is logged
    // without a name.
    const std::optional<std::string> name =
        device->isConfirmed() ? std::optional<std::string>(device->name) : std::nullopt;
    std::erase_if(devices_.devices, [&](const PairedDevice& d) { return d.kid == kid; });
    saveDevices();
    info(Category::app, "removed device " + AgentLog::device(kid, name));
  }
  return ok();
}

AppResponse Agent::resetPairing() {
  // Starts from options_.initialRelay, not the current relay, on a fresh random topic. Clearing
  // lastNtfyID makes the first poll on the new topic look back over the window instead of
  // following an old event ID.
  devices_ = DevicesFile(options_.initialRelay, Pairing::randomTopic());
  state_.lastNtfyID.reset();
  state_.lastReportedState.reset();
  saveDevices();
  saveState();
  info(Category::app, "removed all devices and moved to a new topic");
  return ok();
}

AppResponse Agent::wakeNow(std::int64_t hours, std::int64_t now) {
  // Refused before anything changes, so a low battery leaves the state and the hold as they were.
  if (const auto low = batteryAtFloor()) {
    info(Category::app, "Wake from this Mac refused: battery at " + std::to_string(*low) + " %");
    return AppResponse{R::Refused{Engine::lowBatteryNote(*low)}};
  }
  // Engine::wake bounds the hours: 0 gives 1 h and 48 gives 24 h. The record names this Mac, and
  // lastPhoneWake is left alone.
  Engine::wake(state_, hours, WakeRecord{"this Mac", now, std::nullopt}, now, now);
  info(Category::app, "Wake from this Mac until " + hhmm(*state_.awakeUntil));
  power_.declareUserActivity();
  applyHold(now);
  saveState();
  kick();
  return ok();
}

AppResponse Agent::endWake(std::int64_t now) {
  // Only a running Wake whose wakeSentAt is absent or not in the future is ended. The hold, the
  // save and the kick still run either way, so the hold and the phones catch up.
  if (Engine::isAwake(state_, now) && (!state_.wakeSentAt || *state_.wakeSentAt <= now)) {
    state_.awakeUntil = now;
    info(Category::app, "End Wake from this Mac");
  } else {
    info(Category::app, "End Wake from this Mac: no Wake to end");
  }
  applyHold(now);
  saveState();
  kick();
  return ok();
}

asio::awaitable<AppResponse> Agent::loginItems(std::int64_t now) {
  if (loginItemsCache_ && now - loginItemsCache_->first <= loginItemsCacheSeconds) {
    co_return AppResponse{R::LoginItems{loginItemsCache_->second}};
  }
  // The awaited operation is built outside the co_await expression (g++ 12 mishandles
  // temporaries there).
  auto read = asio::co_spawn(blocking_, readLoginItems(sys_), asio::use_awaitable);
  std::optional<std::vector<LoginItem>> items = co_await std::move(read);
  // A failed read (nullopt) is cached too. It is stamped with the request's time, not the time the
  // read finished.
  loginItemsCache_ = std::pair{now, items};
  co_return AppResponse{R::LoginItems{std::move(items)}};
}

AppResponse Agent::applySetup(const SetupChoices& choices, std::int64_t now) {
  Setup::Applied applied = Setup::apply(choices, sys_, backup_, now);
  // The returned backup is kept and saved even when some changes failed, so a later undo can
  // restore the ones that did go through.
  backup_ = std::move(applied.backup);
  saveBackup();
  setupCache_.reset();
  if (applied.failed.empty()) {
    info(Category::app, "setup applied");
    return ok();
  }
  // E.g. failed {"a", "b"} gives "Couldn't change: a, b.".
  const std::string failures = joined(applied.failed);
  info(Category::app, "setup applied; failed: " + failures);
  return AppResponse{R::Refused{"Couldn't change: " + failures + "."}};
}

AppResponse Agent::noteUserChange(const UserChange& change, std::int64_t now) {
  backup_ = Setup::record(change, backup_, now);
  saveBackup();
  setupCache_.reset();
  return ok();
}

AppResponse Agent::undoSetup() {
  // With no backup there is nothing to restore: both lists are empty and the log says restored 0,
  // failed 0.
  const UndoResult result = backup_ ? Setup::undo(*backup_, sys_) : UndoResult{};
  // The agent halts whatever the undo's outcome: every wake is cancelled, the hold released and
  // all Wake timing cleared before the state is saved.
  halted_ = true;
  power_.cancelAllWakes();
  power_.releaseAwake();
  holdingUntil_.reset();
  state_.scheduledWake.reset();
  state_.awakeUntil.reset();
  state_.wakeSentAt.reset();
  saveState();
  // If any restore failed, the backup and its file stay, so the undo can be retried.
  if (result.failed.empty()) {
    backup_.reset();
    files_.removeBackup();
  }
  setupCache_.reset();
  info(Category::app, "undo: restored " + std::to_string(result.restored.size()) + ", failed " +
                          std::to_string(result.failed.size()));
  return AppResponse{R::Undone{result}};
}

SetupStatus Agent::setupStatus(std::int64_t now) {
  if (setupCache_ && now - setupCache_->first < setupCacheSeconds) return setupCache_->second;
  SetupStatus status = Setup::status(sys_, backup_);
  setupCache_ = std::pair{now, status};
  return status;
}

AgentStatus Agent::status(std::int64_t now) {
  AgentStatus status;
  status.version = std::string(Product::version);
  status.simulate = options_.simulate;
  // An expired awakeUntil is not reported.
  if (Engine::isAwake(state_, now)) status.awakeUntil = state_.awakeUntil;
  status.wokenBy = state_.wokenBy;
  status.lastPhoneWake = state_.lastPhoneWake;
  status.lastCheckIn = state_.lastCheckIn;
  status.nextCheckIn = state_.scheduledWake;
  const PowerSource source = power_.powerSource();
  status.battery = source.battery;
  status.charging = source.charging;
  status.onCharger = source.onCharger;
  status.config = config_;
  for (const auto& device : devices_.devices) {
    status.devices.push_back(DeviceInfo{device.kid, device.name, device.pairedAt, device.lastSeen});
  }
  const auto url = devices_.relayURL();
  status.relayHost = url && url->host && !url->host->empty() ? *url->host : devices_.relay;
  status.relayReachable = state_.relayReachable;
  // Flagged only beyond 300 either way; a skew of exactly ±300 is not.
  status.clockLooksWrong = state_.relaySkew && (*state_.relaySkew > 300 || *state_.relaySkew < -300);
  status.drops = state_.drops;
  status.setup = setupStatus(now);
  status.macName = power_.macName();
  return status;
}

}  // namespace torvo
