// An in-memory SleepDelay for tests: records "take" and "release" in order, refuses a take with
// a set reason, and runs a hook at each release to look at the world at that moment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "power/sleep_delay.h"

namespace torvo::test {

class FakeSleepDelay final : public SleepDelay {
 public:
  std::expected<void, std::string> take() override {
    calls.emplace_back("take");
    if (refusal) return std::unexpected(*refusal);
    held = true;
    return {};
  }
  void release() override {
    calls.emplace_back("release");
    if (held && onRelease) onRelease();
    held = false;
  }
  double longestDelay() override { return delay; }

  std::vector<std::string> calls;
  bool held = false;
  std::optional<std::string> refusal;
  double delay = 5;
  std::function<void()> onRelease;  // runs when a held lock is given up
};

}  // namespace torvo::test
