#include "agent/agent.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/file_store.h"
#include "kit/unix_time.h"
#include "kit/url.h"

namespace torvo {
namespace {

using Category = AgentLog::Category;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The check-in's hold on the machine: taken at the start of a pass that keeps the machine up
// while it runs, and given up when the pass ends, however it ends (a pass that an undo stops or
// that throws included). A pass that took none ends it all the same: without a hold, that does
// nothing.
class CheckInHold {
 public:
  CheckInHold(PowerControl& power, bool take) : power_(power) {
    if (take) power_.beginCheckIn();
  }
  ~CheckInHold() { power_.endCheckIn(); }
  CheckInHold(const CheckInHold&) = delete;
  CheckInHold& operator=(const CheckInHold&) = delete;

 private:
  PowerControl& power_;
};

}  // namespace

std::string_view toText(Trigger trigger) {
  switch (trigger) {
    case Trigger::launch: return "launch";
    case Trigger::systemWake: return "system wake";
    case Trigger::timer: return "timer";
    case Trigger::app: return "app";
    case Trigger::message: return "message";
  }
  return "app";
}

std::string_view labelOf(Trigger trigger) {
  return trigger == Trigger::timer ? "scheduled" : toText(trigger);
}

Agent::Agent(asio::any_io_executor executor, AgentPaths paths, PowerControl& power,
             SystemSettings& sys, AgentLog& log, AgentOptions options, MakeRelay makeRelay,
             Clock clock, Doorbell* doorbell)
    : executor_(std::move(executor)),
      paths_(std::move(paths)),
      power_(power),
      log_(log),
      options_(std::move(options)),
      makeRelay_(std::move(makeRelay)),
      clock_(std::move(clock)),
      doorbell_(doorbell),
      files_(paths_, log),
      requests_(*this, sys) {
  const FileStore store(paths_.ownerUID);
  store.ensureDirectory(paths_.dataDir, 0755);
  store.ensureDirectory(paths_.logDir, 0755);

  LoadedModel model = files_.load(options_.initialRelay);
  devices_ = std::move(model.devices);
  config_ = model.config;
  state_ = std::move(model.state);
  backup_ = std::move(model.backup);

  const std::int64_t now = clock_();
  if (state_.awakeUntil && now < *state_.awakeUntil) {
    info(Category::agent, "Wake from before the restart continues until " + hhmm(*state_.awakeUntil));
  }
  info(Category::agent, "checks for a Wake every " + std::to_string(config_.checkInMinutes()) + " min");
}

asio::awaitable<void> Agent::checkIn(Trigger trigger) {
  const bool byRing = trigger == Trigger::message;
  if (byRing) ringStarting_ = false;
  if (halted_) co_return;
  if (trigger != Trigger::timer && !byRing) forceReport_ = true;

  if (running_) {
    if (byRing) {
      ringsOverflowed_ = true;  // judged with the pass's other rings, and spaced like them
    } else {
      again_ = true;
      if (ringWait_) ringWait_->cancel();
    }
    auto waiter = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    asio::error_code ignored;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }

  running_ = true;
  bool ringPass = byRing;
  do {
    if (ringPass && !again_) {
      auto spacing = spaceRingPass();
      co_await std::move(spacing);
      if (halted_) break;
    }
    if (ringPass) lastRingPass_ = std::chrono::steady_clock::now();
    // Rings heard before the pass begins are read by its poll.
    pendingRings_.clear();
    ringsOverflowed_ = false;
    again_ = false;
    const bool force = forceReport_;
    forceReport_ = false;
    auto resumed = std::move(waiters_);
    waiters_.clear();
    // A pass that throws must not leave `running_` set: every later trigger, the timer's
    // included, would wait for it forever. It is logged, its waiters go on, and so does the cycle.
    std::optional<std::string> failure;
    try {
      auto pass = runCheckIn(trigger, force);
      co_await std::move(pass);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "error";
    }
    if (failure) log_.error(Category::agent, "check-in failed (" + *failure + ")");
    for (auto& waiter : resumed) waiter->cancel();
    ringPass = takeRings();
    followRelay();
    // An undo during the pass halts the agent: the merged next pass does not run.
  } while ((again_ || ringPass) && !halted_);
  running_ = false;
  for (auto& waiter : waiters_) waiter->cancel();
  waiters_.clear();
}

asio::awaitable<void> Agent::spaceRingPass() {
  const auto due = lastRingPass_ + options_.ringSpacing;
  if (std::chrono::steady_clock::now() >= due) co_return;
  auto wait = std::make_shared<asio::steady_timer>(executor_, due);
  ringWait_ = wait;
  asio::error_code ignored;
  co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (ringWait_ == wait) ringWait_.reset();
}

void Agent::kick() {
  asio::co_spawn(executor_, checkIn(Trigger::app), asio::detached);
}

void Agent::ring(const std::string& eventID) {
  if (halted_ || ownEvents_.contains(eventID)) return;
  if (running_) {
    // The pass may be publishing: the relay can show the event of a publish on the stream
    // before the publish has returned its id, so the ring is judged when the pass ends.
    if (pendingRings_.size() < ownEventsKept) {
      pendingRings_.push_back(eventID);
    } else {
      ringsOverflowed_ = true;
    }
    return;
  }
  // A message check-in already on its way reads this message too.
  if (ringStarting_) return;
  ringStarting_ = true;
  asio::co_spawn(executor_, checkIn(Trigger::message), asio::detached);
}

bool Agent::takeRings() {
  const bool overflowed = std::exchange(ringsOverflowed_, false);
  const bool heard = std::ranges::any_of(
      pendingRings_, [this](const std::string& id) { return !ownEvents_.contains(id); });
  pendingRings_.clear();
  return overflowed || heard;
}

void Agent::followRelay() {
  if (doorbell_ == nullptr) return;
  if (!halted_ && state_.relayReachable == true && Url::parse(devices_.relay)) {
    doorbell_->follow(devices_.relay, devices_.topic, [this](const std::string& id) { ring(id); });
  } else {
    doorbell_->stop();
  }
}

asio::awaitable<void> Agent::runCheckIn(Trigger trigger, bool force) {
  // A message check-in is as cheap as a timer one: the doorbell only rings while the relay is
  // known reachable.
  const bool frequent = trigger == Trigger::timer || trigger == Trigger::message;
  // The frequent check-ins run while the machine is awake anyway, and take no lock. logind
  // looks at its idle policy again whenever a lock comes or goes: a lock taken every 30
  // seconds would either make the machine busy at that moment ("idle") or refuse the suspend
  // there and then ("sleep"), and logind tries again only a whole idle time later. The
  // check-ins of a launch, a resume or the app keep the machine up while they run.
  const CheckInHold hold(power_, !frequent);
  Pass pass{.trigger = trigger, .force = force, .frequent = frequent, .now = clock_()};

  dropExpiredCodes(pass.now);
  pass.due = keepSchedule(trigger, pass.now);
  openRelay(pass);
  auto checking = checkRelay(pass);
  if (!co_await std::move(checking)) co_return;
  auto reading = readRelay(pass);
  if (!co_await std::move(reading)) co_return;
  const Engine::Handled handled = applyRead(pass);
  auto answering = answerPhones(pass, handled);
  if (!co_await std::move(answering)) co_return;
  saveState();
}

void Agent::dropExpiredCodes(std::int64_t now) {
  const std::vector<std::string> expired = devices_.pruneExpired(now);
  if (expired.empty()) return;
  info(Category::agent, "pairing code expired unused (" + joined(expired, ",") + ")");
  saveDevices();
}

bool Agent::keepSchedule(Trigger trigger, std::int64_t now) {
  // The RTC wakes in whole seconds and a resume takes a moment, so the clock may read a little
  // before the scheduled time when the alarm's system wake is noticed. That wake is the
  // scheduled check-in: it counts as due and moves the schedule on, so that the machine is
  // never sent back to sleep with no alarm left to come.
  std::int64_t scheduleFrom = now;
  if (trigger == Trigger::systemWake && state_.scheduledWake && now < *state_.scheduledWake &&
      *state_.scheduledWake - now <= earlyWakeSeconds) {
    scheduleFrom = *state_.scheduledWake;
  }
  const bool due = state_.scheduledWake && scheduleFrom >= *state_.scheduledWake;
  // A scheduled wake is an alarm timer of the process that armed it and ended with it: the
  // saved one may be gone (a crash, a kill), so the launch check-in arms it again when it is
  // still the one to keep (the phones were told that time), and otherwise the next one.
  const bool keeps = state_.scheduledWake &&
                     !Engine::needsReschedule(state_.scheduledWake, state_.scheduledEvery,
                                              config_.nextCheckIn(now, options_.calendar), config_, now);
  if (trigger == Trigger::launch && keeps) {
    power_.scheduleWake(*state_.scheduledWake);
  } else {
    ensureWakeChain(scheduleFrom);
  }
  return due;
}

void Agent::openRelay(Pass& pass) {
  // The app may act while the pass waits on the relay: after a pairing reset the connection
  // still points at the old topic, so what it answers is not taken in (`Pass::movedFrom`).
  pass.relayURL = devices_.relay;
  pass.topic = devices_.topic;
  if (Url::parse(pass.relayURL)) pass.relay = makeRelay_(pass.relayURL, pass.topic);
  // A relay that asked to slow down is not an unreachable one: until its wait ends the pass
  // asks it nothing, not even its health, and what is known of its reachability stays.
  if (pass.relay) {
    if (const auto until = waitOf(*pass.relay, pass.now)) pass.slowDown = SlowDown{until};
  }
}

asio::awaitable<bool> Agent::checkRelay(Pass& pass) {
  if (pass.relay && !pass.slowDown && pass.frequent && state_.relayReachable == true) {
    pass.reachable = true;
    pass.skew = state_.relaySkew;
  } else if (pass.relay && !pass.slowDown) {
    auto asking = pass.relay->health(pass.frequent ? 10 : 60);
    const RelayHealth health = co_await std::move(asking);
    if (halted_) co_return false;
    pass.stale = pass.movedFrom(devices_);
    pass.reachable = health.reachable;
    pass.skew = health.skew;
    // The health request itself may have been refused with 429.
    if (const auto until = waitOf(*pass.relay, pass.now)) pass.slowDown = SlowDown{until};
  }
  if (!pass.stale && !pass.slowDown) {
    if (state_.relayReachable != pass.reachable) {
      log_.info(Category::relay, std::string(pass.reachable ? "relay reachable" : "relay not reachable"));
    }
    state_.relayReachable = pass.reachable;
    state_.relaySkew = pass.skew;
  }
  co_return true;
}

asio::awaitable<bool> Agent::readRelay(Pass& pass) {
  if (!pass.reachable || pass.stale || pass.slowDown) co_return true;
  const NtfySince since =
      state_.lastNtfyID
          ? NtfySince::id(*state_.lastNtfyID)
          : NtfySince::unix(UnixTime::addSeconds(pass.now, -ReplayGuard::maxAge(config_.checkInMinutes())));
  auto polling = pass.relay->poll(since);
  const auto polled = co_await std::move(polling);
  if (halted_) co_return false;
  // What the old topic answered is not taken in: no drops counted, no cursor kept for the new.
  pass.stale = pass.movedFrom(devices_);
  if (pass.stale) co_return true;
  if (polled) {
    pass.read = true;
    pass.inbound = takeIn(*polled, pass.now);
  } else if (polled.error().slowDown()) {
    // The relay asks to slow down (the pace has logged it): the read ends here, quietly.
    pass.slowDown = SlowDown{waitOf(*pass.relay, pass.now)};
  } else {
    log_.error(Category::relay, "poll failed (" + polled.error().text + ")");
    state_.relayReachable = false;
  }
  co_return true;
}

Engine::Handled Agent::applyRead(const Pass& pass) {
  // A ring that brought nothing to do is as quiet as a timer check-in: a relay that rings
  // without pause must not fill the log.
  const bool quiet =
      pass.trigger == Trigger::timer || (pass.trigger == Trigger::message && pass.inbound.empty());
  if (!quiet || pass.due) {
    logCheckIn(pass.trigger, pass.read, pass.inbound.size(), pass.slowDown);
  } else if (pass.trigger == Trigger::message && pass.read) {
    log_.debug(Category::agent, "check-in (message): relay read, nothing to do");
  }
  return apply(pass.inbound, pass.now);
}

asio::awaitable<bool> Agent::answerPhones(const Pass& pass, const Engine::Handled& handled) {
  if (!pass.read) {
    // What the relay's wait held back goes at the first pass after it that reads.
    if (pass.slowDown && !pass.stale && (pass.due || pass.force)) reportOwed_ = true;
    co_return true;
  }
  for (const auto& sent : handled.acks) {
    if (halted_) break;
    const std::vector<std::string> sender(1, sent.first);
    const Message ack(sent.second);
    auto sending = publish(*pass.relay, ack, sender, sendTimeout);
    co_await std::move(sending);
  }
  // The state as it stands once the acknowledgements are out: a sleep that ended the Wake
  // meanwhile has told the phones already, and this report must not undo that.
  const PowerState current = Engine::isAwake(state_, pass.now) ? PowerState::awake : PowerState::asleep;
  if (!halted_ && (!pass.inbound.empty() || pass.due || pass.force || reportOwed_ ||
                   !state_.lastReportedState || *state_.lastReportedState != current)) {
    auto sending = report(*pass.relay, pass.now);
    co_await std::move(sending);
  }
  co_return !halted_;
}

std::vector<Inbound> Agent::takeIn(const std::vector<NtfyEvent>& events, std::int64_t now) {
  const std::vector<std::string> confirmedBefore = confirmedKids();
  std::vector<Inbound> inbound =
      Engine::receive(events, devices_, state_, config_, now, [this](DropReason reason) {
        log_.debug(Category::relay, "dropped a message: " + std::string(toText(reason)));
      });
  if (!events.empty()) state_.lastNtfyID = events.back().id;
  for (const auto& device : devices_.devices) {
    if (device.isConfirmed() &&
        std::find(confirmedBefore.begin(), confirmedBefore.end(), device.kid) == confirmedBefore.end()) {
      info(Category::agent, "paired device " + AgentLog::device(device.kid, device.name));
    }
  }
  if (!events.empty() || !inbound.empty()) saveDevices();
  state_.lastCheckIn = now;
  return inbound;
}

std::optional<std::int64_t> Agent::waitOf(const RelayTransport& relay, std::int64_t now) {
  const std::optional<std::int64_t> until = relay.slowedUntil();
  if (until && *until > now) return until;
  return std::nullopt;
}

void Agent::logCheckIn(Trigger trigger, bool read, std::size_t requests,
                       const std::optional<SlowDown>& slowDown) {
  std::string readPart = "relay not reachable";
  if (read) {
    readPart = "relay read, " + std::to_string(requests) + " request(s)";
  } else if (slowDown) {
    readPart = "relay asks to slow down";
    if (slowDown->until) readPart += " until " + hhmm(*slowDown->until);
  }
  const std::string next = state_.scheduledWake ? hhmm(*state_.scheduledWake) : "none";
  info(Category::agent, "check-in (" + std::string(labelOf(trigger)) + "): " + readPart + ", next at " + next);
}

Engine::Handled Agent::apply(const std::vector<Inbound>& inbound, std::int64_t now) {
  // At the battery floor a Wake on battery ends before the batch is read, so that no Wake of
  // the batch is taken and the log says "not applied" for it.
  const std::optional<std::int64_t> low = batteryAtFloor();
  if (low && Engine::isAwake(state_, now)) endWakeNow("Wake ended: battery at " + std::to_string(*low) + " %", now);
  const Engine::Handled handled = Engine::handle(inbound, config_, state_, now, options_.calendar, low);
  for (const auto& in : inbound) info(Category::agent, describe(in, state_, options_.calendar));
  if (handled.configChanged) {
    saveConfig();
    ensureWakeChain(now);
    info(Category::agent,
         "check-in interval now " + std::to_string(config_.checkInMinutes()) + " min (from a phone)");
  }
  if (handled.woke) power_.declareUserActivity();
  applyHold(now);
  return handled;
}

std::int64_t Agent::nextPollDelay(std::optional<std::int64_t> now) const {
  const std::int64_t t = now ? *now : clock_();
  const bool pairing = std::any_of(devices_.devices.begin(), devices_.devices.end(), [&](const PairedDevice& d) {
    // In 128 bits: a stored pairedAt and a simulated clock may lie at opposite ends of the range.
    return !d.isConfirmed() && static_cast<__int128>(t) - d.pairedAt < Engine::pairingLifetime;
  });
  return pairing ? std::min(options_.pollSeconds, options_.pairingPollSeconds) : options_.pollSeconds;
}

asio::awaitable<void> Agent::waitForNextPoll() {
  const std::int64_t delay = nextPollDelay();
  auto wait = std::make_shared<asio::steady_timer>(executor_, std::chrono::seconds(delay));
  pollWait_ = wait;
  asio::error_code ignored;
  co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (pollWait_ == wait) pollWait_.reset();
}

void Agent::cancelPollWait() {
  if (pollWait_) pollWait_->cancel();
}

void Agent::stop() {
  if (doorbell_ != nullptr) doorbell_->stop();
  power_.cancelAllWakes();
  power_.releaseAwake();
  state_.scheduledWake.reset();
  saveState();
}

void Agent::applyHold(std::int64_t now) {
  if (const auto ended = Engine::tick(state_, now)) {
    info(Category::power, "Wake ended at " + hhmm(*ended) + "; the system decides sleep now");
  }
  if (!state_.awakeUntil) {
    power_.releaseAwake();
    holdingUntil_.reset();
    return;
  }
  const std::int64_t until = *state_.awakeUntil;
  power_.holdAwake("awake until " + hhmm(until));
  if (holdingUntil_ != until) {
    std::string line = "holding the machine awake until " + hhmm(until);
    if (const auto& by = state_.wokenBy) {
      line += " (Wake from " + (by->kid ? AgentLog::device(*by->kid, by->name) : by->name) + ")";
    }
    info(Category::power, line);
    holdingUntil_ = until;
  }
}

std::optional<std::int64_t> Agent::batteryAtFloor() {
  if (options_.batteryFloor <= 0) return std::nullopt;
  return Engine::atBatteryFloor(power_.powerSource(), options_.batteryFloor);
}

void Agent::endWakeNow(const std::string& why, std::int64_t now) {
  state_.awakeUntil = now;
  info(Category::power, why);
  applyHold(now);
}

asio::awaitable<void> Agent::prepareForSleep(double limit) {
  const std::int64_t now = clock_();
  if (halted_ || !Engine::isAwake(state_, now)) co_return;
  endWakeNow("Wake ended: the computer is going to sleep", now);
  saveState();
  if (!Url::parse(devices_.relay)) co_return;
  const std::unique_ptr<RelayTransport> relay = makeRelay_(devices_.relay, devices_.topic);
  if (const auto until = waitOf(*relay, now)) {
    reportOwed_ = true;
    info(Category::relay, "the phones were not told before the sleep: the relay asks to slow down until " +
                              hhmm(*until) + "; they hear at the next check-in");
    co_return;
  }
  auto sending = withTimeout(limit, report(*relay, now));
  const std::optional<bool> sent = co_await std::move(sending);
  if (!sent || !*sent) log_.error(Category::relay, "the phones were not told before the sleep; they hear at the next check-in");
  saveState();
}

std::vector<std::string> Agent::confirmedKids() const {
  std::vector<std::string> kids;
  for (const auto& device : devices_.devices) {
    if (device.isConfirmed()) kids.push_back(device.kid);
  }
  return kids;
}

asio::awaitable<bool> Agent::report(RelayTransport& relay, std::int64_t now) {
  const MacState report = Engine::stateMessage(config_, state_, currentFacts(), now);
  const Message message(report);
  const std::vector<std::string> kids = confirmedKids();
  auto sending = publish(relay, message, kids, sendTimeout);
  const bool sent = co_await std::move(sending);
  if (sent) {
    state_.lastReportedState = report.state;
    reportOwed_ = false;
  } else if (waitOf(relay, clock_())) {
    reportOwed_ = true;
  }
  co_return sent;
}

void Agent::ensureWakeChain(std::int64_t now) {
  const std::int64_t desired = config_.nextCheckIn(now, options_.calendar);
  if (!Engine::needsReschedule(state_.scheduledWake, state_.scheduledEvery, desired, config_, now)) return;
  power_.scheduleWake(desired);
  state_.scheduledWake = desired;
  state_.scheduledEvery = config_.checkInMinutes();
}

asio::awaitable<bool> Agent::publish(RelayTransport& relay, const Message& message,
                                     const std::vector<std::string>& kids, double timeout) {
  if (kids.empty()) co_return true;
  bool allSent = true;
  std::size_t heldBack = 0;
  const std::string type(message.typeName());
  for (const auto& kid : kids) {
    // An undo while an earlier send was under way: nothing more goes out.
    if (halted_) co_return false;
    // Nor while the relay asks to slow down; the pace has said so in the log, once.
    if (waitOf(relay, clock_())) {
      ++heldBack;
      continue;
    }
    const PairedDevice* device = devices_.key(kid);
    if (device == nullptr) continue;
    const std::string name = device->name;
    std::optional<std::string> sealed;
    try {
      auto result = Envelope::seal(message, device->key(), kid);
      if (result) sealed = std::move(*result);
    } catch (const std::exception&) {
      // A key the cipher refuses: skip this device silently.
    }
    if (!sealed) continue;
    auto send = withTimeout(timeout, relay.publish(std::move(*sealed)));
    const auto sent = co_await std::move(send);
    if (sent && sent->has_value()) {
      if (const std::optional<std::string>& id = **sent) ownEvents_.remember(*id);
    } else if (waitOf(relay, clock_())) {
      ++heldBack;
    } else {
      log_.error(Category::relay, "couldn't send " + type + " to " + AgentLog::device(kid, name));
      allSent = false;
    }
  }
  if (heldBack > 0) {
    log_.debug(Category::relay, "held back " + type + " for " + std::to_string(heldBack) +
                                    " device(s): the relay asks to slow down");
    allSent = false;
  }
  if (allSent) log_.info(Category::relay, "sent " + type + " to " + std::to_string(kids.size()) + " device(s)");
  co_return allSent;
}

std::string Agent::describe(const Inbound& inbound, const AgentStateFile& state,
                            const Calendar& calendar) {
  const std::string who = AgentLog::device(inbound.kid, inbound.deviceName);
  const Message& message = inbound.message;
  if (const auto* change = std::get_if<ConfigChange>(&message.payload)) {
    return "config from " + who + ": check-in " +
           (change->checkInMinutes ? std::to_string(*change->checkInMinutes) + " min" : "unchanged");
  }
  if (const auto* command = std::get_if<Command>(&message.payload)) {
    switch (command->kind) {
      case CommandKind::wake:
        return "Wake " + (command->hours ? std::to_string(*command->hours) + " h" : "(default hours)") +
               " from " + who + ": " +
               (state.awakeUntil ? "awake until " + calendar.clock(*state.awakeUntil)
                                 : "not applied");
      case CommandKind::status: return "status from " + who;
      case CommandKind::end: return "End Wake from " + who;
    }
  }
  return std::string(message.typeName()) + " from " + who;
}

MacFacts Agent::currentFacts() {
  const PowerSource source = power_.powerSource();
  return MacFacts{source.battery, source.charging, source.onCharger, power_.macName(),
                  options_.calendar.timeZone};
}

void Agent::saveDevices() { files_.saveDevices(devices_); }
void Agent::saveConfig() { files_.saveConfig(config_); }
void Agent::saveState() {
  if (savedState_ == state_) return;
  if (files_.saveState(state_)) savedState_ = state_;
}
void Agent::saveBackup() {
  if (backup_) files_.saveBackup(*backup_);
}

}  // namespace torvo
