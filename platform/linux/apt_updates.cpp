/*
 * Maps the update keys to apt periodic options and reads and writes them. Reading asks apt-config
 * for the effective value and normalises it to "1" or "0". Writing edits a drop-in file of `NAME
 * "VALUE";` lines under a fixed header. `write` first removes its own entry and adds one only if
 * apt does not already give the wanted value, then checks again through apt-config and takes the
 * entry back if apt does not report it. DropIn reads and writes through a FileStore owned by the
 * effective uid, and saving an empty option set removes the file.
 */
#include "platform/linux/apt_updates.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/file_store.h"
#include "kit/unicode_text.h"
#include "setup/report_text.h"
#include "setup/tool_runner.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;

using Options = std::map<std::string, std::string>;

constexpr std::string_view dropInHeader =
    "// Written by torvo-agent's system setup: automatic updates paused so that an update does\n"
    "// not restart this computer while a phone keeps it awake. 'torvo-ctl setup-undo' takes\n"
    "// these lines back and removes the file.\n";

// The options of the drop-in, from the lines NAME "VALUE"; that dropInText writes.
Options parseDropIn(std::string_view text) {
  Options options;
  for (const auto raw : UnicodeText::lines(text)) {
    const auto line = UnicodeText::trimmed(raw);
    // Skips comment lines, including the header that dropInText writes.
    if (line.starts_with("//") || line.starts_with('#')) continue;
    const auto space = line.find(' ');
    if (space == std::string_view::npos || !line.ends_with("\";")) continue;
    const auto value = line.substr(space + 1);
    if (value.size() < 3 || value.front() != '"') continue;
    // For `APT::Periodic::Download-Upgradeable-Packages "1";` the value part is `"1";` (size 4),
    // and substr(1, 1) gives "1".
    options[std::string(line.substr(0, space))] = std::string(value.substr(1, value.size() - 3));
  }
  return options;
}

std::string dropInText(const Options& options) {
  std::string text(dropInHeader);
  for (const auto& [name, value] : options) text += name + " \"" + value + "\";\n";
  return text;
}

// apt's own reading of a periodic option: a number of days (0 is off), "always", or one of
// its Boolean words.
std::string normalized(const std::string& value) {
  const auto lower = ReportText::lowered(value);
  std::int64_t days = 0;
  const auto* end = lower.data() + lower.size();
  // The whole text must be a number: "7" gives "1", "0" and "-1" give "0", and "7x" falls through
  // to the word lists.
  if (const auto [stop, error] = std::from_chars(lower.data(), end, days);
      !lower.empty() && error == std::errc() && stop == end) {
    return days > 0 ? "1" : "0";
  }
  for (const char* word : {"always", "yes", "true", "with", "on", "enable"}) {
    if (lower == word) return "1";
  }
  for (const char* word : {"no", "false", "without", "off", "disable"}) {
    if (lower == word) return "0";
  }
  // An unrecognised value is returned unchanged, so it equals neither "1" nor "0".
  return value;
}

class DropIn {
 public:
  explicit DropIn(fs::path path) : path_(std::move(path)) {}

  // Nothing when the file cannot be read safely.
  std::optional<Options> load() const {
    try {
      const auto text = store_.read(path_);
      // A missing file (no text) counts as an empty option set, while a read error gives nullopt.
      return text ? parseDropIn(*text) : Options{};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  bool save(const Options& options) const {
    try {
      if (options.empty()) {
        store_.remove(path_);
        // Reports success only when the file is really gone afterwards.
        return !fs::exists(path_);
      }
      store_.write(dropInText(options), path_, 0644);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  fs::path path_;
  FileStore store_{::geteuid()};
};

}  // namespace

std::string_view AptUpdates::option(UpdateKey key) {
  switch (key) {
    case UpdateKey::AutomaticallyInstallMacOSUpdates: return "APT::Periodic::Unattended-Upgrade";
    case UpdateKey::AutomaticDownload: return "APT::Periodic::Download-Upgradeable-Packages";
    case UpdateKey::CriticalUpdateInstall: return "APT::Periodic::Update-Package-Lists";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<std::string> AptUpdates::read(UpdateKey key) const {
  std::error_code error;
  // When the path in places_.unattendedUpgrade is absent, the answer is "0" without running
  // apt-config. The error_code overload turns a filesystem error into "absent" instead of
  // throwing.
  if (!fs::exists(places_.unattendedUpgrade, error)) return "0";
  const auto result = ToolRunner::capture(
      places_.aptConfig, {"shell", "VALUE", std::string(option(key))}, toolTimeout);
  // apt-config prints VALUE='text' for a set option and nothing for an unset one.
  const auto line = std::string(UnicodeText::trimmed(result.output, true));
  constexpr std::string_view prefix = "VALUE='";
  if (result.status != 0 || !line.starts_with(prefix) || !line.ends_with('\'')) {
    return std::nullopt;
  }
  // Strips the quotes: VALUE='1' gives "1", and VALUE='always' gives "1" after normalising.
  return normalized(line.substr(prefix.size(), line.size() - prefix.size() - 1));
}

int AptUpdates::write(UpdateKey key, bool on) const {
  const std::string wanted = on ? "1" : "0";
  // Removing the drop-in's own entry first lets `read` show what the other apt files give, so an
  // entry is added only when it changes something.
  if (remove(key) != 0) return 1;
  // `read` gives nullopt on failure, which never equals `wanted`, so a failed read falls through
  // to writing the entry.
  if (read(key) == wanted) return 0;
  const DropIn dropIn(places_.dropIn);
  auto options = dropIn.load();
  if (!options) return 1;
  (*options)[std::string(option(key))] = wanted;
  if (!dropIn.save(*options)) return 1;
  if (read(key) == wanted) return 0;
  // Another file overrides the drop-in, or apt cannot be asked: leave nothing behind.
  remove(key);
  return 1;
}

int AptUpdates::remove(UpdateKey key) const {
  const DropIn dropIn(places_.dropIn);
  auto options = dropIn.load();
  if (!options) return 1;
  // erase returns 0 when the option was not there, and then nothing needs saving.
  if (options->erase(std::string(option(key))) == 0) return 0;
  return dropIn.save(*options) ? 0 : 1;
}

}  // namespace torvo
