// An in-memory SleepPlatform for tests: serves set sessions and locks (or failures) and counts
// the suspends asked for, answering each with a set refusal or success.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "power/sleep_platform.h"

namespace torvo::test {

class FakeSleepPlatform final : public SleepPlatform {
 public:
  std::expected<std::vector<UserSession>, std::string> sessions() override { return sessionList; }
  std::expected<std::vector<SleepLock>, std::string> sleepLocks() override { return locks; }
  std::expected<void, std::string> suspend() override {
    ++suspends;
    if (onSuspend) onSuspend();
    if (refusal) return std::unexpected(*refusal);
    return {};
  }

  std::expected<std::vector<UserSession>, std::string> sessionList;
  std::expected<std::vector<SleepLock>, std::string> locks;
  std::optional<std::string> refusal;
  int suspends = 0;
  std::function<void()> onSuspend;  // runs at each suspend, to look at the world at that moment
};

}  // namespace torvo::test
