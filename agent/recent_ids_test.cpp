/*
 * Drives RecentIDs through a table of remember sequences at capacity three, checking which ids
 * stay, which are gone and the size, then a long run at capacity 256.
 */
#include "agent/recent_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvo {
namespace {

TEST(RecentIDs, KeepsTheLastDistinctIDsUpToItsCapacity) {
  struct Case {
    const char* name;
    std::vector<std::string> remembered;
    std::vector<std::string> kept;
    std::vector<std::string> forgotten;
  };
  // "a repeat does not become newer": a, b, c keep their order past the second a, so d pushes out
  // a.
  const Case cases[] = {
      {"nothing yet", {}, {}, {"a"}},
      {"within the capacity", {"a", "b", "c"}, {"a", "b", "c"}, {"d"}},
      {"the oldest goes first", {"a", "b", "c", "d"}, {"b", "c", "d"}, {"a"}},
      {"a repeat takes no room", {"a", "b", "a", "a", "c"}, {"a", "b", "c"}, {}},
      {"a repeat does not become newer", {"a", "b", "c", "a", "d"}, {"b", "c", "d"}, {"a"}},
      {"a forgotten id can come back", {"a", "b", "c", "d", "a"}, {"c", "d", "a"}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentIDs ids(3);
    for (const auto& id : c.remembered) ids.remember(id);
    for (const auto& id : c.kept) EXPECT_TRUE(ids.contains(id)) << id;
    for (const auto& id : c.forgotten) EXPECT_FALSE(ids.contains(id)) << id;
    // Equal sizes prove nothing beyond the listed kept ids is held.
    EXPECT_EQ(ids.size(), c.kept.size());
  }
}

TEST(RecentIDs, HoldsExactlyItsCapacityUnderALongRun) {
  RecentIDs ids(256);
  // Of id0 to id999, the last 256 stay: 1000 - 256 = 744, so id744 is the oldest kept.
  for (int i = 0; i < 1000; ++i) ids.remember("id" + std::to_string(i));
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_FALSE(ids.contains("id743"));
  EXPECT_TRUE(ids.contains("id744"));
  EXPECT_TRUE(ids.contains("id999"));
}

}  // namespace
}  // namespace torvo
