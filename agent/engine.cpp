/*
 * Turns relay texts into accepted phone messages and those messages into state changes and
 * acknowledgements. A text passes open's checks in a fixed order: envelope parse, device key
 * lookup, authenticated decryption, JSON decode, sender role, clock window and finally the replay
 * guard. receive runs open over one poll, counts each drop in the shared AgentStateFile and
 * renames a pending device from its first accepted message. handle then applies the resulting
 * Inbound list against the same state and config, and the Wake helpers (wake, endWake, tick,
 * isAwake) keep awakeUntil, wakeSentAt and wokenBy consistent with each other.
 */
#include "agent/engine.h"

#include <algorithm>

#include "base/display_text.h"
#include "kit/crypto.h"
#include "kit/envelope.h"
#include "kit/unix_time.h"

namespace torvo {

// Each enumerator maps to its own name; a value outside the listed enumerators leaves the switch
// and reads as "malformed".
std::string_view toText(DropReason reason) {
  switch (reason) {
    case DropReason::tooLarge: return "tooLarge";
    case DropReason::notOurs: return "notOurs";
    case DropReason::malformed: return "malformed";
    case DropReason::unknownKey: return "unknownKey";
    case DropReason::cannotDecrypt: return "cannotDecrypt";
    case DropReason::badJSON: return "badJSON";
    case DropReason::role: return "role";
    case DropReason::replay: return "replay";
    case DropReason::clock: return "clock";
  }
  return "malformed";
}

namespace Engine {
namespace {

// The parenthesis appears only when the setter stored something other than what was asked, e.g.
// asked 20 and stored 15 gives "Checks for a Wake every 15 min (15, 30 or 60)".
std::string minutesNote(std::int64_t resulting, std::int64_t asked) {
  std::string note = "Checks for a Wake every " + std::to_string(resulting) + " min";
  if (resulting != asked) note += " (15, 30 or 60)";
  return note;
}

// The ack points back at the message through its id and gets its own random UUID and the local
// time, so two acks in one batch never share an id.
Ack makeAck(const Message& message, bool ok, std::optional<std::string> note, std::int64_t now) {
  return Ack{message.id(), ok, std::move(note), Crypto::randomUUID(), now};
}

}  // namespace

// The end is exclusive: at now == awakeUntil the Wake is already over, which is why endWake can
// end a Wake by setting awakeUntil to now.
bool isAwake(const AgentStateFile& state, std::int64_t now) {
  return now < state.awakeUntil.value_or(0);
}

// Returns nothing both when no Wake exists and when one is still running; lastPhoneWake survives
// the clearing.
std::optional<std::int64_t> tick(AgentStateFile& state, std::int64_t now) {
  if (!state.awakeUntil || now < *state.awakeUntil) return std::nullopt;
  const std::int64_t ended = *state.awakeUntil;
  state.awakeUntil.reset();
  state.wakeSentAt.reset();
  state.wokenBy.reset();
  return ended;
}

// Checked in order: nothing scheduled, the scheduled time already reached, an unknown or changed
// interval, or a wanted time earlier than the scheduled one. With now 1000, scheduled 1500 and 15
// min, a desired 1400 reschedules but 2000 keeps the earlier wake.
bool needsReschedule(std::optional<std::int64_t> scheduled,
                     std::optional<std::int64_t> scheduledEvery, std::int64_t desired,
                     const AgentConfig& config, std::int64_t now) {
  if (!scheduled) return true;
  if (now >= *scheduled) return true;
  if (!scheduledEvery || *scheduledEvery != config.checkInMinutes()) return true;
  return desired < *scheduled;
}

void wake(AgentStateFile& state, std::int64_t hours, const WakeRecord& by, std::int64_t sentAt,
          std::int64_t now) {
  // Hours outside 1...24 are pulled in, so 0 gives one hour and 30 gives 24.
  state.awakeUntil = UnixTime::addSeconds(now, std::clamp<std::int64_t>(hours, 1, 24) * 3600);
  // A send stamp ahead of the local clock is recorded as now, so an end stamped between now and
  // that future stamp can still end this Wake.
  state.wakeSentAt = std::min(now, sentAt);
  state.wokenBy = by;
  // A Wake without a key id, such as one the Mac starts itself, leaves the last phone Wake as it
  // was.
  if (by.kid) state.lastPhoneWake = by;
}

EndResult endWake(AgentStateFile& state, std::int64_t sentAt, std::int64_t now) {
  if (!isAwake(state, now)) return EndResult::noWake;
  // Strictly older only: an end stamped at the same second as the Wake ends it.
  if (state.wakeSentAt && sentAt < *state.wakeSentAt) return EndResult::newerWake;
  // wakeSentAt and wokenBy stay until tick sees now at or past this end and clears them.
  state.awakeUntil = now;
  return EndResult::ended;
}

std::variant<Opened, DropReason> open(std::string_view text, const DevicesFile& devices,
                                      ReplayGuard& replay, const AgentConfig& config,
                                      std::int64_t now) {
  auto parsed = Envelope::parse(text);
  if (!parsed) {
    switch (parsed.error()) {
      case EnvelopeError::notProtocolMessage: return DropReason::notOurs;
      case EnvelopeError::tooLarge: return DropReason::tooLarge;
      default: return DropReason::malformed;
    }
  }

  const PairedDevice* device = devices.key(parsed->keyID);
  if (device == nullptr) return DropReason::unknownKey;

  // The version and key id sent in the clear are bound into the decryption, so a sealed body moved
  // under another key id fails to open.
  const std::string associatedData = std::string(Envelope::version) + "." + parsed->keyID;
  Bytes plaintext;
  if (!Crypto::openCombined(device->key(), parsed->sealed, bytesOf(associatedData), plaintext)) {
    return DropReason::cannotDecrypt;
  }

  auto message = Message::decode(ByteView(plaintext));
  if (!message) return DropReason::badJSON;
  // A message in the Mac's own role, such as a state report sealed with a phone key, is refused
  // here.
  if (!message->isPhoneToMac()) return DropReason::role;

  const std::int64_t ts = message->ts();
  // With the default 15-minute interval the tests accept stamps from 2100 s in the past to 300 s
  // ahead.
  if (!ReplayGuard::withinWindow(ts, now, config.checkInMinutes())) return DropReason::clock;
  // Runs after the clock check, so an id outside the window is never remembered; accept records
  // the id of a message that passes.
  if (!replay.accept(message->id(), ts, now, config.checkInMinutes())) return DropReason::replay;

  return Opened{std::move(parsed->keyID), std::move(*message)};
}

std::vector<Inbound> receive(const std::vector<NtfyEvent>& events, DevicesFile& devices,
                             AgentStateFile& state, const AgentConfig& config, std::int64_t now,
                             const std::function<void(DropReason)>& onDrop) {
  // Pruning first makes a message from a pending device whose pairing code has run out drop as
  // unknownKey.
  devices.pruneExpired(now);
  std::vector<Inbound> inbound;
  for (const auto& event : events) {
    // Keepalive, open and other non-message events, and events without text, are skipped without
    // counting as drops.
    if (!event.isMessage() || !event.message) continue;
    auto result = open(*event.message, devices, state.replay, config, now);
    if (auto* reason = std::get_if<DropReason>(&result)) {
      // role, replay and clock have their own counters; every other reason goes into invalid.
      switch (*reason) {
        case DropReason::role: ++state.drops.role; break;
        case DropReason::replay: ++state.drops.replay; break;
        case DropReason::clock: ++state.drops.clock; break;
        default: ++state.drops.invalid; break;
      }
      if (onDrop) onDrop(*reason);
      continue;
    }
    auto& opened = std::get<Opened>(result);
    // open returned Opened only after finding this key id in devices, and nothing in between
    // removes it, so the lookup finds it again.
    PairedDevice* device = devices.key(opened.kid);
    // Only a pending device is renamed; a later message from it keeps the first name.
    if (!device->isConfirmed()) {
      const std::string& from = std::visit(
          [](const auto& p) -> const std::string& {
            // Chosen at compile time: payload kinds with a from field give it, others give an
            // empty text that clean replaces with "Phone".
            if constexpr (requires { p.from; }) {
              return p.from;
            } else {
              // A static empty string, because the lambda returns a reference that must outlive
              // it.
              static const std::string none;
              return none;
            }
          },
          opened.message.payload);
      device->name = DisplayText::clean(from, Limits::nameLengthMax, "Phone");
    }
    device->lastSeen = now;
    // The name is copied after any rename, so the first message of a pending device already
    // carries its new name.
    inbound.push_back(Inbound{std::move(opened.kid), device->name, std::move(opened.message)});
  }
  return inbound;
}

std::string lowBatteryNote(std::int64_t percent) {
  return "Battery at " + std::to_string(percent) +
         " %: too low for a Wake on battery. Connect the charger and ask again.";
}

std::optional<std::int64_t> atBatteryFloor(const PowerSource& source, std::int64_t floor) {
  // The charge counts at the floor itself: 10 % with floor 10 stops Wakes, 11 % does not, and
  // floor 100 stops every Wake on battery.
  if (floor <= 0 || source.onCharger || !source.battery || *source.battery > floor) return std::nullopt;
  return *source.battery;
}

Handled handle(const std::vector<Inbound>& inbound, AgentConfig& config, AgentStateFile& state,
               std::int64_t now, const Calendar& calendar, std::optional<std::int64_t> batteryAtFloor) {
  Handled handled;
  for (const auto& in : inbound) {
    const Message& message = in.message;
    if (const auto* change = std::get_if<ConfigChange>(&message.payload)) {
      // A change without checkInMinutes is answered with a refusal, since that is the only
      // setting.
      if (!change->checkInMinutes) {
        handled.acks.emplace_back(in.kid, makeAck(message, false, std::string(oneSettingNote), now));
        continue;
      }
      const AgentConfig before = config;
      config.setCheckInMinutes(*change->checkInMinutes);
      // Compares the whole config, so asking for the value already set gives an ok ack but no
      // change.
      if (config != before) handled.configChanged = true;
      handled.acks.emplace_back(
          in.kid, makeAck(message, true, minutesNote(config.checkInMinutes(), *change->checkInMinutes), now));
      continue;
    }
    const auto* command = std::get_if<Command>(&message.payload);
    // Payloads that are neither a change nor a command get no ack at all.
    if (command == nullptr) continue;  // reports and acks never come from a phone

    switch (command->kind) {
      case CommandKind::wake: {
        if (batteryAtFloor) {
          handled.acks.emplace_back(in.kid, makeAck(message, false, lowBatteryNote(*batteryAtFloor), now));
          break;
        }
        // Without hours the config default is used; the record names the device and key id from
        // Inbound, and the command's own stamp becomes the send time endWake compares against.
        wake(state, command->hours.value_or(config.awakeHoursDefault()),
             WakeRecord{in.deviceName, now, in.kid}, command->ts, now);
        handled.woke = true;
        handled.acks.emplace_back(
            in.kid, makeAck(message, true, "Awake until " + calendar.clock(*state.awakeUntil), now));
        break;
      }
      case CommandKind::end: {
        std::string note;
        // Every outcome is acknowledged as ok; only the note tells the phone whether a Wake
        // actually ended.
        switch (endWake(state, command->ts, now)) {
          case EndResult::noWake: note = noWakeNote; break;
          case EndResult::newerWake:
            note = "A newer Wake is running until " + calendar.clock(*state.awakeUntil) + ".";
            break;
          case EndResult::ended:
            note = endedNote;
            handled.ended = true;
            break;
        }
        handled.acks.emplace_back(in.kid, makeAck(message, true, std::move(note), now));
        break;
      }
      case CommandKind::status:
        // A status request only gets a noteless ack here; the report itself comes from
        // stateMessage.
        handled.acks.emplace_back(in.kid, makeAck(message, true, std::nullopt, now));
        break;
    }
  }
  return handled;
}

MacState stateMessage(const AgentConfig& config, const AgentStateFile& state,
                      const MacFacts& facts, std::int64_t now) {
  MacState report;
  const bool awake = isAwake(state, now);
  report.state = awake ? PowerState::awake : PowerState::asleep;
  // awakeUntil is reported only during a Wake, never a past end.
  if (awake) report.awakeUntil = state.awakeUntil;
  report.battery = facts.battery;
  report.charging = facts.charging;
  report.onCharger = facts.onCharger;
  // Before the first check-in the report gives the current time as the last check-in.
  report.lastCheckIn = state.lastCheckIn.value_or(now);
  report.nextCheckIn = state.scheduledWake;
  // An empty or unprintable Mac name is reported as "Mac".
  report.mac = DisplayText::clean(facts.macName, Limits::nameLengthMax, "Mac");
  report.tz = facts.timeZone;
  report.config = config;
  report.id = Crypto::randomUUID();
  report.ts = now;
  return report;
}

}  // namespace Engine
}  // namespace torvo
