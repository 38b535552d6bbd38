// AppFileSystem: what the login-app scan needs to know about the disk, the application bundles
// in a folder with their bundle identifiers and whether a path exists. Abstract so it can be
// faked: mac/disk_app_file_system.h reads the real disk; tests/fakes/fake_app_file_system.h
// answers from a fixed picture. Implementations hold no mutable state; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvo {

// The path of an application bundle and its bundle identifier, if it has one.
using AppBundle = std::pair<std::string, std::optional<std::string>>;

class AppFileSystem {
 public:
  virtual ~AppFileSystem() = default;
  virtual std::vector<AppBundle> appBundles(const std::string& in) = 0;
  virtual bool fileExists(const std::string& path) = 0;
};

}  // namespace torvo
