// DiskAppFileSystem: the AppFileSystem of the real disk, reading each bundle's Info.plist in
// XML or binary form through libplist. It holds no mutable state; any thread may call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "setup/app_file_system.h"

namespace torvo {

class DiskAppFileSystem : public AppFileSystem {
 public:
  // The bundles directly inside the folder (names ending in ".app"), sorted by name; empty
  // when the folder cannot be listed.
  std::vector<AppBundle> appBundles(const std::string& in) override;
  bool fileExists(const std::string& path) override;

  // "CFBundleIdentifier" of the bundle's "Contents/Info.plist", when that file is a property
  // list with a dictionary at the top and the value is a text.
  static std::optional<std::string> bundleID(const std::filesystem::path& bundle);
};

}  // namespace torvo
