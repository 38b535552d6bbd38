#include "platform/linux/logind_sleep.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

TEST(OtherSleepLocks, OnlyBlockLocksOnSleepOfOtherProcessesCount) {
  constexpr std::uint32_t self = 700;
  const std::vector<Logind::Inhibitor> locks = {
      {"sleep", "Torvo", "Torvo: checking in", "block", 0, self},           // its own
      {"idle:sleep", "Backup", "copying", "block", 0, 812},                 // counts
      {"sleep", "NetworkManager", "tell the network", "delay", 0, 400},     // a delay only
      {"idle", "Player", "a film", "block", 1000, 950},                     // idle, not sleep
      {"handle-lid-switch", "Desktop", "docked", "block", 1000, 951},       // the lid, not sleep
      {"shutdown:sleep", "Updates", "installing", "block", 0, 313},         // counts
      {"sleeps", "Odd", "not a kind", "block", 0, 314},                     // not the word sleep
  };
  const std::vector<SleepLock> expected = {{"Backup", "copying", 812}, {"Updates", "installing", 313}};
  EXPECT_EQ(otherSleepLocks(locks, self), expected);
}

}  // namespace
}  // namespace torvo
