/*
 * Reads the machine's power, update and screen-lock settings from tool reports, applies the chosen
 * setup, and undoes it from a backup. apply reads the AC section of the pmset report and the
 * update preferences, and records each earlier value in the backup before it changes anything.
 * status reads the same sources, while undoCommands turns a backup into the commands that undo
 * runs. The backup keeps the first value recorded for each key, so a second apply never overwrites
 * the state from before the first.
 */
#include "setup/setup.h"

#include <algorithm>
#include <charconv>

#include "kit/unicode_text.h"
#include "setup/report_text.h"

namespace torvo {
namespace {

constexpr std::int64_t maxScreenLockSeconds = 86400;

// Accepts one optional leading '+' and then only text that from_chars reads in full. So "+5" and
// "-5" parse, but "++5", "5s" and "" do not.
std::optional<std::int64_t> integer(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The Boolean reading of an update preference's text; nothing for no text or any other text.
std::optional<bool> boolean(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The text is lowered first, so "TRUE" and "Yes" also count.
  const auto value = ReportText::lowered(*text);
  if (value == "1" || value == "true" || value == "yes") return true;
  if (value == "0" || value == "false" || value == "no") return false;
  return std::nullopt;
}

// An n of 1 gives "After 1 minute"; any other n gives the plural, as in "After 5 minutes".
std::string plural(std::int64_t n, const char* unit) {
  return n == 1 ? std::string("After 1 ") + unit
                : "After " + std::to_string(n) + " " + unit + "s";
}

struct PowerChoice {
  PmsetKey key;
  PmsetScope scope;
  const char* failure;
};

constexpr PowerChoice wakeForNetwork{PmsetKey::womp, PmsetScope::charger,
                                     "Wake for network access"};
constexpr PowerChoice restartAfterPowerCut{PmsetKey::autorestart, PmsetScope::all,
                                           "Restart after a power cut"};

// Any key other than womp gets restartAfterPowerCut's scope.
PmsetScope scopeOf(PmsetKey key) {
  return key == PmsetKey::womp ? wakeForNetwork.scope : restartAfterPowerCut.scope;
}

// Only 1 reads as on; any other stored value reads as off.
std::string onOff(std::int64_t value) { return value == 1 ? "on" : "off"; }

}  // namespace

std::string label(const ScreenLockSetting& setting) {
  if (std::holds_alternative<ScreenLockSetting::Off>(setting.value)) return "Never";
  if (std::holds_alternative<ScreenLockSetting::Immediate>(setting.value)) return "Immediately";
  const auto n = std::get<ScreenLockSetting::Seconds>(setting.value).value;
  // Whole hours are tried first, then whole minutes: 7200 gives "After 2 hours", 120 gives "After
  // 2 minutes" and 90 gives "After 90 seconds".
  if (n % 3600 == 0) return plural(n / 3600, "hour");
  if (n % 60 == 0) return plural(n / 60, "minute");
  return plural(n, "second");
}

std::optional<ScreenLockSetting> parseScreenLock(std::string_view text) {
  const auto lower = ReportText::lowered(text);
  // The lowered text is tested in order: first the off phrase, then any occurrence of "immediate",
  // then a number before a word that starts with "second".
  if (lower.find("is off") != std::string::npos) return ScreenLockSetting::off();
  if (lower.find("immediate") != std::string::npos) return ScreenLockSetting::immediate();
  const auto words = ReportText::words(lower, true);
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!words[i].starts_with("second")) continue;
    const auto& number = words[i - 1];
    // The number must be ASCII digits only, so a non-ASCII digit that words keeps is skipped. A
    // value above a day is also skipped and the search goes on, and "0 seconds" means immediate.
    // For example, "5 minutes, 300 seconds" gives 300 seconds.
    if (!std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto n = integer(number);
    if (!n || *n > maxScreenLockSeconds) continue;
    return *n == 0 ? ScreenLockSetting::immediate() : ScreenLockSetting::seconds(*n);
  }
  return std::nullopt;
}

namespace Setup {

std::map<std::string, std::int64_t> parseAC(std::string_view report) {
  std::map<std::string, std::int64_t> values;
  bool inAC = false;
  for (const auto line : UnicodeText::lines(report)) {
    // An unindented line that ends in a colon starts a section. Only the lines under a section
    // starting with "AC Power" are read.
    if (!line.starts_with(' ') && line.ends_with(':')) {
      inAC = line.starts_with("AC Power");
      continue;
    }
    if (!inAC) continue;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Splits the line on spaces and drops empty pieces, so a run of spaces acts as one. The `<=`
    // lets the last piece, which ends at the line's end, be taken.
    while (start <= line.size()) {
      const auto space = std::min(line.find(' ', start), line.size());
      if (space > start) pieces.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    if (pieces.size() < 2) continue;
    // The last piece must be an integer, and the pieces before it form the name joined by single
    // spaces. So "  womp   1" gives womp = 1, and a line whose last piece is not a number is
    // skipped.
    const auto value = integer(pieces.back());
    if (!value) continue;
    std::string name(pieces.front());
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) name += " " + std::string(pieces[i]);
    values[name] = *value;
  }
  return values;
}

Applied apply(const SetupChoices& choices, SystemSettings& sys,
              const std::optional<Backup>& backup, std::int64_t now) {
  // An existing backup is extended rather than started anew, so the values saved by an earlier
  // apply stay.
  Applied out{backup.value_or(Backup(now)), {}};
  const auto current = parseAC(sys.pmsetCustom());

  for (const auto& [chosen, power] : {std::pair{choices.wakeForNetwork, wakeForNetwork},
                                      std::pair{choices.restartAfterPowerCut,
                                                restartAfterPowerCut}}) {
    if (!chosen) continue;
    const std::string key(text(power.key));
    const auto found = current.find(key);
    if (found == current.end()) continue;  // the machine does not offer this setting
    // try_emplace keeps the first saved value, so an apply run after the setting is already 1
    // still remembers the value from before the first apply.
    out.backup.pmset.try_emplace(key, found->second);
    // A setting already at 1 is only recorded. pmset runs only for other values, and if it fails
    // the choice's name is added to the failures.
    if (found->second != 1 && !sys.run(SystemCommand::pmset(power.scope, power.key, 1))) {
      out.failed.push_back(power.failure);
    }
  }

  if (choices.pauseUpdates) {
    for (const auto key : allUpdateKeys) {
      const auto reading = boolean(sys.readUpdate(key));
      // The stored reading is empty when the preference is unset or not a Boolean, and
      // undoCommands turns an empty reading into deleting the preference.
      out.backup.updates.try_emplace(std::string(text(key)), reading);
      // Any reading other than a clear false is written as false.
      if (reading != false && !sys.run(SystemCommand::writeUpdate(key, false))) {
        out.failed.push_back("Automatic updates");
      }
    }
  }

  // Each failing update key adds the same text, so sorting and then removing duplicates leaves one
  // entry per setting.
  std::ranges::sort(out.failed);
  out.failed.erase(std::unique(out.failed.begin(), out.failed.end()), out.failed.end());
  return out;
}

Backup record(const UserChange& change, const std::optional<Backup>& in, std::int64_t now) {
  Backup out = in.value_or(Backup(now));
  // Only the first screen-lock original is kept across calls.
  if (!out.screenLock) out.screenLock = change.screenLockOriginal;
  return out;
}

SetupStatus status(SystemSettings& sys, const std::optional<Backup>& backup) {
  SetupStatus out;
  const auto current = parseAC(sys.pmsetCustom());
  if (const auto it = current.find("womp"); it != current.end()) out.wakeForNetwork = it->second == 1;
  if (const auto it = current.find("autorestart"); it != current.end()) {
    out.restartAfterPowerCut = it->second == 1;
  }
  // Updates count as paused only when every key reads false; an unset key counts as not paused.
  out.updatesPaused = std::ranges::all_of(
      allUpdateKeys, [&](UpdateKey key) { return boolean(sys.readUpdate(key)) == false; });
  if (backup) {
    out.hasBackup = !backup->isEmpty();
    out.undoSummary = undoSummary(*backup);
  }
  return out;
}

std::vector<std::string> undoSummary(const Backup& backup) {
  std::vector<std::string> lines;
  if (const auto it = backup.pmset.find("womp"); it != backup.pmset.end()) {
    lines.push_back("Wake for network access: " + onOff(it->second));
  }
  if (const auto it = backup.pmset.find("autorestart"); it != backup.pmset.end()) {
    lines.push_back("Restart after a power cut: " + onOff(it->second));
  }
  if (!backup.updates.empty()) lines.push_back("Automatic updates: as before");
  if (backup.screenLock) lines.push_back("Screen lock: " + label(*backup.screenLock));
  return lines;
}

std::vector<SystemCommand> undoCommands(const Backup& backup) {
  std::vector<SystemCommand> commands;
  for (const auto key : allPmsetKeys) {
    const auto it = backup.pmset.find(std::string(text(key)));
    if (it != backup.pmset.end()) {
      // Each restored pmset value uses the same scope that apply used for its key.
      commands.push_back(SystemCommand::pmset(scopeOf(key), key, it->second));
    }
  }
  for (const auto key : allUpdateKeys) {
    const auto it = backup.updates.find(std::string(text(key)));
    if (it == backup.updates.end()) continue;
    // A saved reading is written back. A saved absence deletes the preference, which returns it to
    // unset.
    commands.push_back(it->second ? SystemCommand::writeUpdate(key, *it->second)
                                  : SystemCommand::deleteUpdate(key));
  }
  return commands;
}

UndoResult undo(const Backup& backup, SystemSettings& sys) {
  UndoResult out;
  for (const auto& command : undoCommands(backup)) {
    (sys.run(command) ? out.restored : out.failed).push_back(command.description());
  }
  // The screen lock is not changed here; the saved setting is returned for the caller to restore.
  out.screenLock = backup.screenLock;
  return out;
}

}  // namespace Setup
}  // namespace torvo
