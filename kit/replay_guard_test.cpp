/*
 * Table tests pin the acceptance window at now = 10000 and at both ends of the int64 range, the
 * refusal of empty and repeated identifiers, the 200-identifier limit on what is remembered, and
 * the JSON round trip. Every call passes now and the interval explicitly, so no clock is involved.
 */
#include "kit/replay_guard.h"

#include <gtest/gtest.h>

#include <limits>

namespace torvo {
namespace {

// Identifiers "id-<from>" through "id-<from+count-1>", in the oldest-first order the guard keeps
// them in.
std::vector<std::string> ids(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("id-" + std::to_string(i));
  return out;
}

TEST(ReplayGuardTest, WindowFollowsTheInterval) {
  // maxAge is 2 × minutes × 60 + 300: for 15 minutes, 1800 + 300 = 2100 seconds.
  EXPECT_EQ(ReplayGuard::maxAge(15), 2100);
  EXPECT_EQ(ReplayGuard::maxAge(30), 3900);
  EXPECT_EQ(ReplayGuard::maxAge(60), 7500);
  const struct {
    std::int64_t ts, minutes;
    bool accepted;
  } cases[] = {
      {7900, 15, true}, {7899, 15, false}, {10300, 15, true}, {10301, 15, false},
      {2500, 60, true}, {2499, 60, false}, {6100, 30, true},  {6099, 30, false},
  };
  // With now = 10000 and 15 minutes the window is [7900, 10300]. With 60 minutes its lower end is
  // 2500 and with 30 minutes 6100, while the upper end stays now + 300. Each case sits one second
  // inside or outside an end.
  for (const auto& c : cases) {
    ReplayGuard guard;
    EXPECT_EQ(ReplayGuard::withinWindow(c.ts, 10000, c.minutes), c.accepted) << c.ts << " " << c.minutes;
    EXPECT_EQ(guard.accept("m", c.ts, 10000, c.minutes), c.accepted) << c.ts << " " << c.minutes;
    // A refused message leaves nothing recorded, and an accepted one leaves exactly one
    // identifier.
    EXPECT_EQ(guard.seen().size(), c.accepted ? 1u : 0u);
  }
}

TEST(ReplayGuardTest, WindowIsExactAtTheEndsOfTheRange) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t ts, now, minutes;
    bool inside;
  } cases[] = {
      {max, max, 15, true},
      {max - 2100, max, 15, true},
      {max - 2101, max, 15, false},
      {min, max, 15, false},
      {max, max - 300, 15, true},
      {max, max - 301, 15, false},
      {min, min, 15, true},
      {min + 300, min, 15, true},
      {min + 301, min, 15, false},
      {max, min, 15, false},
      {min, min + 2100, 15, true},
      {min, min + 2101, 15, false},
      {min + 1, 0, max, true},  // an absurd interval holds the age at the int64 maximum
      {min, 0, max, false},
      {301, 0, max, false},
  };
  // The last three cases pass an interval of int64 max minutes. The age saturates at int64 max, so
  // with now = 0 the lower end is min + 1 and min lies outside, while 301 lies past the upper end
  // of 300.
  for (const auto& c : cases) {
    EXPECT_EQ(ReplayGuard::withinWindow(c.ts, c.now, c.minutes), c.inside)
        << c.ts << " at " << c.now << " every " << c.minutes;
  }
}

TEST(ReplayGuardTest, ExtremeTimesDoNotWrap) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  ReplayGuard guard;
  EXPECT_TRUE(guard.accept("a", max, max, 15));
  EXPECT_FALSE(guard.accept("b", min, max, 15));
  EXPECT_TRUE(guard.accept("c", min, min, 15));
  EXPECT_FALSE(guard.accept("d", max, min, 15));
  EXPECT_EQ(ReplayGuard::maxAge(max), max);
}

TEST(ReplayGuardTest, RefusesEmptyAndRepeatedIdentifiersOnly) {
  ReplayGuard guard;
  EXPECT_FALSE(guard.accept("", 10000, 10000, 15));
  EXPECT_TRUE(guard.accept("w1", 10000, 10000, 15));
  EXPECT_FALSE(guard.accept("w1", 10001, 10000, 15));
  // Identifiers compare byte for byte, so a change of case counts as a new message.
  EXPECT_TRUE(guard.accept("W1", 10000, 10000, 15));
  // A message refused for its time is not remembered, so it can pass later.
  EXPECT_FALSE(guard.accept("late", 20000, 10000, 15));
  EXPECT_TRUE(guard.accept("late", 20000, 19900, 15));
  EXPECT_EQ(guard.seen(), (std::vector<std::string>{"w1", "W1", "late"}));
}

TEST(ReplayGuardTest, KeepsTheNewestTwoHundred) {
  ReplayGuard guard;
  for (const auto& id : ids(0, 201)) ASSERT_TRUE(guard.accept(id, 100, 100, 15));
  // The 201st acceptance drops the oldest, id-0, which can then pass again while id-200 is still
  // refused.
  EXPECT_EQ(guard.seen(), ids(1, 200));
  EXPECT_TRUE(guard.accept("id-0", 100, 100, 15));
  EXPECT_FALSE(guard.accept("id-200", 100, 100, 15));

  // The constructor keeps the last 200 of 250, ids 50 to 249.
  EXPECT_EQ(ReplayGuard(ids(0, 250)).seen(), ids(50, 200));
  EXPECT_EQ(ReplayGuard(ids(0, 3)).seen(), ids(0, 3));
}

TEST(ReplayGuardTest, JSONKeepsAStoredListAsIsUntilTheNextAcceptance) {
  const nlohmann::json stored{{"seen", ids(0, 250)}};
  auto guard = ReplayGuard::fromJSON(stored);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->seen().size(), 250u);
  EXPECT_EQ(guard->toJSON(), stored);
  ASSERT_TRUE(guard->accept("new", 5, 5, 15));
  // Accepting one more trims the stored 250 to 200: ids 51 to 249 (199 of them) followed by the
  // new one.
  std::vector<std::string> expected = ids(51, 199);
  expected.push_back("new");
  EXPECT_EQ(guard->seen(), expected);

  EXPECT_EQ(ReplayGuard(ids(0, 2)).toJSON().dump(), R"({"seen":["id-0","id-1"]})");
  // A missing, null or non-array "seen", a non-string element, or a top-level array each fail
  // decoding.
  for (const char* bad : {R"({})", R"({"seen":null})", R"({"seen":"a"})", R"({"seen":["a",1]})", R"([])"}) {
    EXPECT_FALSE(ReplayGuard::fromJSON(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace torvo
