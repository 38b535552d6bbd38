/*
 * Simulates the power control. Each PowerControl call records its name and updates state under
 * lock_, then says one "would ..." line through say, which drops a line equal to the last one
 * said. applyPowerFile is called only from clockOffset. It reads the power file, deletes it, turns
 * it into a PowerFileChange with powerFileIn, and applies every member in one locked step, so a
 * rejected file changes nothing. holdAwake compares the source's onCharger with lidHeld_ to decide
 * whether a lid line follows the hold line.
 */
#include "power/simulated_power.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/regular_file.h"
#include "power/power_mac_info.h"
#include "power/power_time.h"

namespace torvo {
namespace {

constexpr auto power = AgentLog::Category::power;

// What a power file asks to change; an absent member leaves its value alone.
struct PowerFileChange {
  std::optional<std::int64_t> clockOffset;
  // The outer optional says whether the file named "battery"; the inner one is its value. This
  // keeps {"battery": null}, which means no battery, apart from an absent member.
  std::optional<std::optional<std::int64_t>> battery;  // a set but empty value: no battery
  std::optional<bool> charging;
  std::optional<bool> onCharger;

  // clockOffset is left out because an offset alone does not change the source; applyPowerFile
  // logs the source line only when this is true.
  bool changesSource() const { return battery || charging || onCharger; }
};

// The value of an integer that fits a signed 64-bit number.
std::optional<std::int64_t> integerIn(const nlohmann::json& value) {
  // Numbers such as 8.0 or 1e30 are stored as floats, fail this check, and are refused.
  if (!value.is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX, such as 18446744073709551615, cannot be represented as
  // std::int64_t, so it is refused here.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value.get<std::int64_t>();
}

// The change a power file's content asks for; none when the content is not a JSON object,
// names none of the known members, or gives one of them a wrong type or an out-of-range value.
std::optional<PowerFileChange> powerFileIn(const std::string& content) {
  // With exceptions off, bad or empty input yields a discarded value instead of throwing.
  const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  PowerFileChange change;
  if (const auto member = document.find("clockOffset"); member != document.end()) {
    change.clockOffset = integerIn(*member);
    if (!change.clockOffset) return std::nullopt;
  }
  if (const auto member = document.find("battery"); member != document.end()) {
    if (member->is_null()) {
      change.battery.emplace(std::nullopt);
    } else {
      const std::optional<std::int64_t> percent = integerIn(*member);
      // The range is 0 to 100 inclusive; a value of -1 or 101 rejects the whole file.
      if (!percent || *percent < 0 || *percent > 100) return std::nullopt;
      change.battery = percent;
    }
  }
  // Each name is paired with a pointer to its member, so writing *field fills change directly.
  for (auto [name, field] : {std::pair{"charging", &change.charging},
                             std::pair{"onCharger", &change.onCharger}}) {
    const auto member = document.find(name);
    if (member == document.end()) continue;
    if (!member->is_boolean()) return std::nullopt;
    *field = member->get<bool>();
  }
  // An object with none of the four members, such as "{}" or one with only unknown names, is
  // refused just like a malformed one.
  if (!change.clockOffset && !change.changesSource()) return std::nullopt;
  return change;
}

// The source as a log line says it: "battery 8 %, on external power, charging".
std::string describe(const PowerSource& source) {
  std::string text =
      source.battery ? "battery " + std::to_string(*source.battery) + " %" : "no battery";
  text += source.onCharger ? ", on external power" : ", on battery";
  if (source.charging) text += ", charging";
  return text;
}

}  // namespace

SimulatedPower::SimulatedPower(AgentLog* log, std::optional<PowerSource> source,
                               std::optional<std::string> macName,
                               std::optional<std::filesystem::path> controlFile,
                               const PowerPlatform& facts)
    : log_(log),
      source_(source ? *source : MacInfo::powerSource(facts)),
      name_(macName ? *macName : MacInfo::computerName(facts)),
      controlFile_(std::move(controlFile)) {}

// Does not lock. Every caller already holds lock_, and lock_ is not recursive.
void SimulatedPower::record(const char* action) { actions_.emplace_back(action); }

void SimulatedPower::say(const std::string& line) {
  bool repeated = false;
  {
    std::lock_guard guard(lock_);
    // lastLine_ is updated even when the log is null, so repeats are still tracked. A repeat is
    // dropped even across different operations: two holdAwake("a") calls in a row give one line.
    repeated = line == lastLine_;
    lastLine_ = line;
  }
  if (!repeated && log_ != nullptr) log_->info(power, line);
}

void SimulatedPower::scheduleWake(std::int64_t at) {
  {
    std::lock_guard guard(lock_);
    record("scheduleWake");
    scheduled_ = at;
  }
  say("would wake at " + PowerTime::stamp(at));
}

void SimulatedPower::cancelAllWakes() {
  {
    std::lock_guard guard(lock_);
    record("cancelAllWakes");
    scheduled_.reset();
  }
  say("would cancel scheduled wakes");
}

std::optional<std::int64_t> SimulatedPower::nextWake() {
  std::lock_guard guard(lock_);
  return scheduled_;
}

void SimulatedPower::beginCheckIn() {
  std::lock_guard guard(lock_);
  record("beginCheckIn");
}

void SimulatedPower::endCheckIn() {
  std::lock_guard guard(lock_);
  record("endCheckIn");
}

void SimulatedPower::holdAwake(const std::string& label) {
  // As SystemPower does, each hold follows the power source again: the lid is held on
  // external power and let go on battery, and a line is said only when that changes.
  std::optional<bool> lidNow;
  {
    std::lock_guard guard(lock_);
    record("holdAwake");
    holding_ = label;
    // lidHeld_ changes only when onCharger differs from it. lidNow carries the new value out of
    // the lock so the lid line can be said after the hold line.
    if (source_.onCharger != lidHeld_) {
      lidHeld_ = source_.onCharger;
      lidNow = lidHeld_;
    }
  }
  // The hold line may be dropped as a repeat while the lid line that follows it is still said.
  say("would hold awake (" + label + ")");
  if (lidNow) {
    say(*lidNow ? "would hold the lid: on external power, closing it keeps the computer awake"
                : "would let the lid sleep: on battery, closing it sleeps");
  }
}

void SimulatedPower::releaseAwake() {
  bool wasHolding = false;
  {
    std::lock_guard guard(lock_);
    record("releaseAwake");
    wasHolding = holding_.has_value();
    holding_.reset();
    // A release always lets the lid go, so the next hold on external power says the lid line
    // again.
    lidHeld_ = false;
  }
  // A release without a hold is recorded but says nothing.
  if (wasHolding) say("would release the awake assertions");
}

void SimulatedPower::declareUserActivity() {
  {
    std::lock_guard guard(lock_);
    record("declareUserActivity");
    ++userActivity_;
  }
  say("would declare user activity (full wake)");
}

PowerSource SimulatedPower::powerSource() {
  std::lock_guard guard(lock_);
  return source_;
}

std::string SimulatedPower::macName() { return name_; }

void SimulatedPower::applyPowerFile() {
  if (!controlFile_) return;
  const std::optional<std::string> content = readRegularFile(*controlFile_);
  // Without content, nothing is deleted or logged and the previous offset stands.
  if (!content) return;
  ::unlink(controlFile_->c_str());
  const std::optional<PowerFileChange> change = powerFileIn(*content);
  if (!change) {
    if (log_ != nullptr) log_->error(power, "simulate: ignored an unreadable power file");
    return;
  }
  PowerSource source;
  {
    std::lock_guard guard(lock_);
    // Applying everything under one lock means powerSource never sees a file half applied.
    if (change->clockOffset) clockOffset_ = *change->clockOffset;
    if (change->battery) source_.battery = *change->battery;
    if (change->charging) source_.charging = *change->charging;
    if (change->onCharger) source_.onCharger = *change->onCharger;
    // The copy is taken under the lock, so the logged description matches what was applied even if
    // set runs afterwards.
    source = source_;
  }
  if (log_ == nullptr) return;
  if (change->clockOffset) {
    log_->info(power, "simulate: clock offset now " + std::to_string(*change->clockOffset) + " s");
  }
  if (change->changesSource()) log_->info(power, "simulate: power source now " + describe(source));
}

std::int64_t SimulatedPower::clockOffset() {
  // Every call looks for a new file first. A file's clockOffset replaces the stored value instead
  // of adding to it.
  applyPowerFile();
  std::lock_guard guard(lock_);
  return clockOffset_;
}

// Replaces the whole source without logging and without touching lidHeld_; only the next holdAwake
// follows the new source.
void SimulatedPower::set(const PowerSource& source) {
  std::lock_guard guard(lock_);
  source_ = source;
}

void SimulatedPower::clearActions() {
  std::lock_guard guard(lock_);
  actions_.clear();
}

std::optional<std::int64_t> SimulatedPower::scheduled() const {
  std::lock_guard guard(lock_);
  return scheduled_;
}

std::optional<std::string> SimulatedPower::holding() const {
  std::lock_guard guard(lock_);
  return holding_;
}

bool SimulatedPower::holdingLid() const {
  std::lock_guard guard(lock_);
  return lidHeld_;
}

std::int64_t SimulatedPower::userActivity() const {
  std::lock_guard guard(lock_);
  return userActivity_;
}

std::vector<std::string> SimulatedPower::actions() const {
  std::lock_guard guard(lock_);
  return actions_;
}

}  // namespace torvo
