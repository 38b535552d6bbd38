/*
 * Reads and toggles magic-packet wake-on-LAN on wired interfaces by running ethtool and nmcli, and
 * keeps a tab-separated record file of what it changed. capable() finds the interfaces whose
 * ethtool report supports 'g', and reading() and set() build on it. set(true) adds 'g' through
 * ethtool and sets the NetworkManager profile to magic, recording each interface's first change.
 * set(false) restores the recorded values; with no record, it turns wake-on off wherever magic
 * packets are on.
 */
#include "platform/linux/wake_on_lan.h"

#include <unistd.h>

#include <algorithm>

#include "base/file_store.h"
#include "kit/unicode_text.h"
#include "platform/linux/wired_interfaces.h"
#include "setup/report_text.h"
#include "setup/tool_runner.h"

namespace torvo {
namespace {

constexpr const char* profileSetting = "802-3-ethernet.wake-on-lan";

// Callers check starts_with first; the prefix is cut by length.
std::string after(std::string_view line, std::string_view prefix) {
  return std::string(UnicodeText::trimmed(line.substr(prefix.size())));
}

// For example, "a\t\tb" gives {"a", "", "b"}, and a line without a tab gives one field.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

}  // namespace

std::optional<WakeOnLan::Interface> WakeOnLan::parse(const std::string& name,
                                                      const std::string& report) {
  std::optional<std::string> supports;
  std::optional<std::string> wakeOn;
  // A later matching line overrides an earlier one.
  for (const auto raw : UnicodeText::lines(report)) {
    const auto line = UnicodeText::trimmed(raw);
    if (line.starts_with("Supports Wake-on:")) supports = after(line, "Supports Wake-on:");
    if (line.starts_with("Wake-on:")) wakeOn = after(line, "Wake-on:");
  }
  // A report missing either line (for example, a failed run) gives no interface.
  if (!supports || !wakeOn) return std::nullopt;
  return Interface{name, *supports, *wakeOn};
}

std::vector<WakeOnLan::Interface> WakeOnLan::capable() const {
  std::vector<Interface> interfaces;
  for (const auto& name : WiredInterfaces::names(places_.net)) {
    // The exit status isn't checked; output lacking the Wake-on lines is dropped by parse.
    const auto result = ToolRunner::capture(places_.ethtool, {name}, toolTimeout);
    const auto interface = parse(name, result.output);
    if (interface && interface->supports.find('g') != std::string::npos) {
      interfaces.push_back(*interface);
    }
  }
  return interfaces;
}

std::optional<bool> WakeOnLan::reading() const {
  const auto interfaces = capable();
  // nullopt means no capable interface, which is different from false.
  if (interfaces.empty()) return std::nullopt;
  for (const auto& interface : interfaces) {
    // True only when every capable interface already has magic on.
    if (!interface.magic()) return false;
  }
  return true;
}

int WakeOnLan::set(bool on) const {
  auto record = loadRecord();
  bool ok = true;
  if (on) {
    for (const auto& interface : capable()) {
      if (interface.magic()) continue;
      // Magic packets join the modes already on ("d" stands for none).
      Change change{interface.name, (interface.wakeOn == "d" ? "" : interface.wakeOn) + "g",
                    interface.wakeOn, "", ""};
      // For example, wakeOn "p" sets "pg" and "d" sets "g", while `before` keeps "p" or "d".
      if (!ethtoolSet(change.name, change.set)) {
        ok = false;
        continue;
      }
      if (const auto profile = profileOf(change.name)) {
        const auto before = profileValue(*profile);
        // The profile is recorded only when its old value was read, so a restore always has a
        // value to write.
        if (before && setProfile(*profile, "magic")) {
          change.profileBefore = *before;
          change.profile = *profile;
        } else {
          ok = false;
        }
      }
      // An interface already in the record keeps the value from before the first change.
      const bool recorded = std::ranges::any_of(
          record, [&](const Change& earlier) { return earlier.name == change.name; });
      // The ethtool change stays recorded even if the profile step failed, so it can still be
      // undone.
      if (!recorded) record.push_back(change);
    }
    // The record is saved even after failures, so any successful changes remain restorable.
    return saveRecord(record) && ok ? 0 : 1;
  }

  if (record.empty()) {
    for (const auto& interface : capable()) {
      // With no record the old modes are unknown, so they are switched to "d".
      if (interface.magic() && !ethtoolSet(interface.name, "d")) ok = false;
    }
    return ok ? 0 : 1;
  }
  std::vector<Change> left;
  for (const auto& change : record) {
    bool taken = ethtoolSet(change.name, change.before);
    if (!change.profile.empty()) {
      // Both restores are attempted; the entry counts as done only if both succeed.
      taken = setProfile(change.profile, change.profileBefore) && taken;
    }
    // Failed entries stay in the record for the next call.
    if (!taken) left.push_back(change);
  }
  // An empty list removes the record file.
  return saveRecord(left) && left.empty() ? 0 : 1;
}

bool WakeOnLan::ethtoolSet(const std::string& name, const std::string& value) const {
  return ToolRunner::capture(places_.ethtool, {"-s", name, "wol", value}, toolTimeout).status == 0;
}

std::optional<std::string> WakeOnLan::profileOf(const std::string& name) const {
  // Without nmcli the tool cannot start (status -1): no profile.
  const auto result = ToolRunner::capture(
      places_.nmcli, {"-g", "GENERAL.CONNECTION", "device", "show", name}, toolTimeout);
  const auto profile = std::string(UnicodeText::trimmed(result.output, true));
  // A failed run or empty output means no profile.
  if (result.status != 0 || profile.empty()) return std::nullopt;
  return profile;
}

std::optional<std::string> WakeOnLan::profileValue(const std::string& profile) const {
  const auto result = ToolRunner::capture(
      places_.nmcli, {"-g", profileSetting, "connection", "show", "id", profile}, toolTimeout);
  if (result.status != 0) return std::nullopt;
  const auto value = std::string(UnicodeText::trimmed(result.output, true));
  // An empty setting is stored as "default", so profileBefore is never empty when a profile is
  // recorded.
  return value.empty() ? "default" : value;
}

bool WakeOnLan::setProfile(const std::string& profile, const std::string& value) const {
  return ToolRunner::capture(places_.nmcli,
                             {"connection", "modify", "id", profile, profileSetting, value},
                             toolTimeout)
             .status == 0;
}

std::vector<WakeOnLan::Change> WakeOnLan::parseRecord(const std::string& text) {
  std::vector<Change> changes;
  for (const auto line : UnicodeText::lines(text)) {
    auto parts = fields(line);
    // Lines without exactly five fields, or with an empty name, set or before, are skipped.
    if (parts.size() != 5 || parts[0].empty() || parts[1].empty() || parts[2].empty()) continue;
    changes.push_back({parts[0], parts[1], parts[2], parts[3], parts[4]});
  }
  return changes;
}

// Writes the fields in the order parseRecord reads them: name, set, before, profileBefore,
// profile.
std::string WakeOnLan::recordText(const std::vector<Change>& changes) {
  std::string text;
  for (const auto& change : changes) {
    text += change.name + "\t" + change.set + "\t" + change.before + "\t" + change.profileBefore +
            "\t" + change.profile + "\n";
  }
  return text;
}

std::vector<WakeOnLan::Change> WakeOnLan::loadRecord() const {
  try {
    const auto text = FileStore(::geteuid()).read(places_.record);
    // A missing file and a read error both give an empty record, which set(false) treats as
    // nothing recorded.
    return text ? parseRecord(*text) : std::vector<Change>{};
  } catch (const std::exception&) {
    return {};
  }
}

bool WakeOnLan::saveRecord(const std::vector<Change>& changes) const {
  const FileStore store(::geteuid());
  try {
    if (changes.empty()) {
      // An empty record deletes the file instead of writing an empty one.
      store.remove(places_.record);
    } else {
      store.write(recordText(changes), places_.record, 0644);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace torvo
