/*
 * Stands in for the power platform in tests, keeping live assertions in a map keyed by consecutive
 * identifiers and scheduled events in a JSON array of objects with time, scheduledby and
 * eventtype. Every platform operation takes mutex_ and then appends one text line through record,
 * so a test reads calls() for order and assertions() or events() for state. The set and fail
 * methods script the answers: failing assertion types, the scheduling status, the power snapshot
 * and the names. Reading events() records nothing, while scheduledPowerEvents logs "list".
 */
#include "tests/fakes/fake_power_platform.h"

#include <sstream>

namespace torvo {
namespace {

// Whole seconds print without a fraction, so recorded calls read like the times given.
std::string timeText(double time) {
  // Precision 17 keeps every significant digit of a double, so a fractional time such as
  // 1700000900.5 prints in full rather than rounded to six digits.
  std::ostringstream out;
  out.precision(17);
  out << time;
  return out.str();
}

}  // namespace

// Callers must already hold mutex_, since record takes no lock of its own.
void FakePowerPlatform::record(std::string call) { calls_.push_back(std::move(call)); }

std::expected<AssertionID, int> FakePowerPlatform::createAssertion(const AssertionRequest& request) {
  std::lock_guard guard(mutex_);
  // The text is built before the failure check so that a refused creation is recorded too, ending
  // in "-> fail" instead of an identifier.
  std::string call = "create " + request.type + " '" + request.name + "'";
  if (request.timeoutSeconds) call += " timeout=" + std::to_string(*request.timeoutSeconds);
  if (failingTypes_.contains(request.type)) {
    record(call + " -> fail");
    return std::unexpected(-1);
  }
  // Only successful creations take an identifier, so if the first request fails, the next
  // successful one still gets 1.
  const AssertionID id = nextID_++;
  assertions_[id] = request;
  record(call + " -> " + std::to_string(id));
  return id;
}

void FakePowerPlatform::releaseAssertion(AssertionID id) {
  std::lock_guard guard(mutex_);
  // Releasing an unknown identifier erases nothing but is still recorded.
  assertions_.erase(id);
  record("release " + std::to_string(id));
}

void FakePowerPlatform::declareUserActivity(const std::string& name) {
  std::lock_guard guard(mutex_);
  record("activity '" + name + "'");
}

int FakePowerPlatform::schedulePowerEvent(double time, const std::string& owner,
                                          const std::string& type) {
  std::lock_guard guard(mutex_);
  // The status is recorded even when it is non-zero, and in that case no event is stored.
  record("schedule " + timeText(time) + " " + owner + " " + type + " -> " +
         std::to_string(scheduleStatus_));
  if (scheduleStatus_ != 0) return scheduleStatus_;
  // A list that setEvents made nullopt or a non-array is replaced by a fresh array here, so that
  // value is lost.
  if (!events_ || !events_->is_array()) events_ = nlohmann::json::array();
  events_->push_back({{"time", time}, {"scheduledby", owner}, {"eventtype", type}});
  return 0;
}

void FakePowerPlatform::cancelPowerEvent(double time, const std::string& owner,
                                         const std::string& type) {
  std::lock_guard guard(mutex_);
  record("cancel " + timeText(time) + " " + owner + " " + type);
  // With no list there is nothing to cancel, but the call stays recorded.
  if (!events_ || !events_->is_array()) return;
  auto& list = *events_;
  for (auto it = list.begin(); it != list.end(); ++it) {
    // JSON equality is exact, so the time must be the very double that was scheduled; only the
    // first match is removed, and returning right after erase avoids using the invalidated
    // iterator.
    if (it->is_object() && it->value("time", nlohmann::json()) == nlohmann::json(time) &&
        it->value("scheduledby", nlohmann::json()) == owner &&
        it->value("eventtype", nlohmann::json()) == type) {
      list.erase(it);
      return;
    }
  }
}

std::optional<nlohmann::json> FakePowerPlatform::scheduledPowerEvents() {
  std::lock_guard guard(mutex_);
  record("list");
  return events_;
}

std::optional<PowerSnapshot> FakePowerPlatform::powerSources() const {
  std::lock_guard guard(mutex_);
  return snapshot_;
}

std::optional<std::string> FakePowerPlatform::computerName() const {
  std::lock_guard guard(mutex_);
  return computerName_;
}

std::optional<std::string> FakePowerPlatform::hostName() const {
  std::lock_guard guard(mutex_);
  return hostName_;
}

void FakePowerPlatform::setEvents(std::optional<nlohmann::json> events) {
  std::lock_guard guard(mutex_);
  events_ = std::move(events);
}

void FakePowerPlatform::failAssertions(std::set<std::string> types) {
  std::lock_guard guard(mutex_);
  failingTypes_ = std::move(types);
}

void FakePowerPlatform::setScheduleStatus(int status) {
  std::lock_guard guard(mutex_);
  scheduleStatus_ = status;
}

void FakePowerPlatform::setSnapshot(std::optional<PowerSnapshot> snapshot) {
  std::lock_guard guard(mutex_);
  snapshot_ = std::move(snapshot);
}

void FakePowerPlatform::setNames(std::optional<std::string> computer,
                                 std::optional<std::string> host) {
  std::lock_guard guard(mutex_);
  computerName_ = std::move(computer);
  hostName_ = std::move(host);
}

std::vector<std::string> FakePowerPlatform::calls() const {
  std::lock_guard guard(mutex_);
  // Returns a copy taken under the lock, so a test can read it while another thread adds calls.
  return calls_;
}

void FakePowerPlatform::clearCalls() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

std::map<AssertionID, AssertionRequest> FakePowerPlatform::assertions() const {
  std::lock_guard guard(mutex_);
  return assertions_;
}

std::optional<nlohmann::json> FakePowerPlatform::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

}  // namespace torvo
