/*
 * Carries out PowerControl over a PowerPlatform by deciding which scheduled events are the agent's
 * own wakes and which assertions keep the computer awake. ours() reads the platform's event
 * listing and filters it by owner and type. cancelOurs and scheduleWake build on ours(), so a wake
 * within one second of a request counts as already scheduled. The check-in identifier, the hold's
 * identifiers and label, and the lid lock are shared state guarded by lock_, with 0 meaning none
 * held. holdAwake reads the power source on every call, and it creates replacement assertions
 * before releasing the old ones.
 */
#include "power/power_system.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/product.h"
#include "power/power_mac_info.h"
#include "power/power_time.h"

namespace torvo {
namespace {

constexpr auto power = AgentLog::Category::power;
// These must match the type strings that PowerPlatform implementations accept and that the event
// listing reports.
constexpr const char* idleSleep = "PreventUserIdleSystemSleep";
constexpr const char* systemSleep = "PreventSystemSleep";
constexpr const char* lidSleep = "PreventLidSleep";
constexpr const char* wakeType = "wake";

// Every assertion and the user-activity declaration carry this prefix, so the label "until 18:00"
// becomes "Torvo: until 18:00".
std::string assertionName(const std::string& text) { return "Torvo: " + text; }

// Times within one second match: 1700000000.5 and 1700000000 are the same wake, but a difference
// of exactly 1.0 is not.
bool sameTime(double a, double b) { return std::fabs(a - b) < 1.0; }

}  // namespace

SystemPower::SystemPower(AgentLog& log, std::unique_ptr<PowerPlatform> platform)
    : log_(log), owner_(Product::wakeOwner), platform_(std::move(platform)) {}

std::vector<double> SystemPower::ours() {
  std::vector<double> times;
  const std::optional<nlohmann::json> events = platform_->scheduledPowerEvents();
  // No listing, or a listing that is not an array, means no wakes are ours.
  if (!events || !events->is_array()) return times;
  for (const auto& event : *events) {
    // A single entry that is not a dictionary voids the whole listing, so nothing in it is
    // cancelled or counted.
    if (!event.is_object()) return {};
  }
  for (const auto& event : *events) {
    const auto by = event.find("scheduledby");
    const auto type = event.find("eventtype");
    const auto time = event.find("time");
    // A missing or mistyped field skips only that entry, which then stays untouched as someone
    // else's.
    if (by == event.end() || !by->is_string() || by->get<std::string>() != owner_) continue;
    if (type == event.end() || !type->is_string() || type->get<std::string>() != wakeType) continue;
    if (time == event.end() || !time->is_number()) continue;
    times.push_back(time->get<double>());
  }
  return times;
}

void SystemPower::cancelOurs(std::optional<double> except) {
  for (const double time : ours()) {
    if (except && sameTime(time, *except)) continue;
    // The exact listed time is passed back, because the platform removes only an event whose time,
    // owner and type all match.
    platform_->cancelPowerEvent(time, owner_, wakeType);
  }
}

void SystemPower::scheduleWake(std::int64_t at) {
  std::lock_guard guard(lock_);
  const auto requested = static_cast<double>(at);
  // Other own wakes go first. A wake already within a second of the request survives, and the
  // second listing finds it and returns without scheduling or logging.
  cancelOurs(requested);
  for (const double time : ours()) {
    if (sameTime(time, requested)) return;
  }
  // The status is 0 or a negative errno value, so -status is the positive code that
  // generic_category expects.
  const int status = platform_->schedulePowerEvent(requested, owner_, wakeType);
  if (status == 0) {
    log_.info(power, "scheduled wake at " + PowerTime::stamp(at));
    return;
  }
  // There is no other way to schedule a wake here: the failure is logged and the agent goes on.
  log_.error(power, "couldn't schedule wake at " + PowerTime::stamp(at) + " (" +
                        std::generic_category().message(-status) + ")");
}

void SystemPower::cancelAllWakes() {
  std::lock_guard guard(lock_);
  cancelOurs(std::nullopt);
}

std::optional<std::int64_t> SystemPower::nextWake() {
  std::lock_guard guard(lock_);
  const std::vector<double> times = ours();
  if (times.empty()) return std::nullopt;
  // Whole seconds, rounded up: a wake at 10.5 has not come at 10.
  return static_cast<std::int64_t>(std::ceil(*std::min_element(times.begin(), times.end())));
}

void SystemPower::beginCheckIn() {
  std::lock_guard guard(lock_);
  // Only one check-in assertion exists at a time. A failed create leaves the field at 0, so the
  // next beginCheckIn tries again.
  if (checkInAssertion_ != 0) return;
  // The timeout lets the platform end the assertion itself, so a missed endCheckIn cannot hold off
  // idle sleep beyond 120 seconds.
  const auto created = platform_->createAssertion(
      {idleSleep, assertionName("checking in"), checkInTimeoutSeconds});
  if (created) checkInAssertion_ = *created;
}

void SystemPower::endCheckIn() {
  std::lock_guard guard(lock_);
  // With nothing held this does nothing, so a repeated endCheckIn releases only once.
  if (checkInAssertion_ == 0) return;
  platform_->releaseAssertion(checkInAssertion_);
  checkInAssertion_ = 0;
}

void SystemPower::holdAwake(const std::string& label) {
  std::lock_guard guard(lock_);
  const std::string name = assertionName(label);
  // A closed machine stays awake during a Wake on external power only, as a Mac does: a
  // laptop closed on battery sleeps (in a bag it must not run hot or flat).
  const bool lid = MacInfo::powerSource(*platform_).onCharger;
  // A hold counts as the same only if at least one awake assertion exists; if both creations
  // failed, the same label is tried again.
  const bool sameHold = !awakeAssertions_.empty() && name == awakeLabel_;
  // The call does nothing when the label is unchanged and the presence of the lid lock already
  // matches the power source.
  if (sameHold && (lidAssertion_ != 0) == lid) return;

  // The new assertions exist before the old ones go, so a new label never leaves a gap.
  std::vector<AssertionID> previous;
  if (!sameHold) {
    // The old identifiers are kept in previous and released only at the end, once the replacements
    // exist.
    previous = std::move(awakeAssertions_);
    awakeAssertions_.clear();
    for (const char* type : {idleSleep, systemSleep}) {
      if (const auto created = platform_->createAssertion({type, name, std::nullopt})) {
        awakeAssertions_.push_back(*created);
      }
    }
    awakeLabel_ = name;
  }
  // A lid lock is created when none is held or when the label changed, so its name follows the
  // label. Any old lid lock joins previous.
  if (lid && (lidAssertion_ == 0 || !sameHold)) {
    const bool was = lidAssertion_ != 0;
    if (was) previous.push_back(lidAssertion_);
    const auto created = platform_->createAssertion({lidSleep, name, std::nullopt});
    // A failed creation stores 0, so the next holdAwake on external power tries again.
    lidAssertion_ = created ? *created : 0;
    if (!was && lidAssertion_ != 0) log_.info(power, "on external power: closing the lid keeps it awake");
  } else if (!lid && lidAssertion_ != 0) {
    previous.push_back(lidAssertion_);
    lidAssertion_ = 0;
    log_.info(power, "on battery: closing the lid lets it sleep");
  }
  for (const AssertionID id : previous) platform_->releaseAssertion(id);
}

void SystemPower::releaseAwake() {
  std::lock_guard guard(lock_);
  // The lid lock is released even when no awake assertions exist. The log line is written only if
  // there was a hold.
  if (lidAssertion_ != 0) {
    platform_->releaseAssertion(lidAssertion_);
    lidAssertion_ = 0;
  }
  if (awakeAssertions_.empty()) return;
  for (const AssertionID id : awakeAssertions_) platform_->releaseAssertion(id);
  awakeAssertions_.clear();
  awakeLabel_.clear();
  log_.info(power, "released the awake assertions");
}

void SystemPower::declareUserActivity() {
  // This takes no lock because it touches no guarded state.
  platform_->declareUserActivity(assertionName("Wake"));
  log_.info(power, "declared user activity (full wake)");
}

// The platform is read on each call; nothing is cached.
PowerSource SystemPower::powerSource() { return MacInfo::powerSource(*platform_); }

std::string SystemPower::macName() { return MacInfo::computerName(*platform_); }

}  // namespace torvo
