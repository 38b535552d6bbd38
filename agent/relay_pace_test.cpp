/*
 * Drives RelayPace with a clock the test moves by hand. A table of refused and answered steps
 * checks, after each answer, how far ahead waitUntil puts the next try. Single tests then check
 * that the wait ends exactly on the clock, that info and debug lines open and close an episode in
 * the calendar's local time, and that each relay is paced on its own. Each table case builds its
 * own log, clock and pace, so no episode carries over from one case to the next.
 */
#include "agent/relay_pace.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/http_date.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

constexpr std::int64_t start = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
const std::string relay = "https://relay.example";

// Members are built in declaration order, so log_ and now_ exist before pace_ takes a reference to
// the log. Tests move time by changing now_, which the pace reads through the lambda.
class RelayPaceTest : public testing::Test {
 protected:
  // Keeps only info-level messages, since refusals inside an episode also write debug lines that
  // would make the expected list depend on the refusal count.
  std::vector<std::string> infoLines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.level == "info") out.push_back(line.message);
    }
    return out;
  }

  test::RecordingLog log_;
  std::int64_t now_ = start;
  RelayPace pace_{log_, [this] { return now_; }, Calendar{"UTC"}};
};

TEST_F(RelayPaceTest, TheWaitFollowsRetryAfterOrTheBackoff) {
  struct Step {
    std::int64_t advance;  // seconds the clock moves before the answer
    enum { refused, answered } answer;
    std::optional<std::string> retryAfter;
    std::optional<std::int64_t> wait;  // waitUntil less the clock, after the answer
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const auto refused = [](std::int64_t advance, std::optional<std::string> retryAfter,
                          std::optional<std::int64_t> wait) {
    return Step{advance, Step::refused, std::move(retryAfter), wait};
  };
  const Step answered{0, Step::answered, std::nullopt, std::nullopt};
  // Worked cases: "0" is raised to shortestWait (1); an overlong number or a date two days out is
  // held at longestWait (86400); a date 600 s gone gives -600 and is raised to 1; any text
  // retryDelay rejects falls back to firstBackoff (30). Without Retry-After the backoff doubles
  // 30, 60, ... 480, then 960 is held at lastBackoff (900). At 100 s a "5" would end at 105, but
  // the earlier end at 600 stands, leaving 500.
  const std::vector<Case> cases = {
      {"delta-seconds", {refused(0, "120", 120)}},
      {"delta-seconds between spaces", {refused(0, " \t45 ", 45)}},
      {"zero waits a second", {refused(0, "0", 1)}},
      {"huge is held at a day", {refused(0, "99999999999999999999999999", 86400)}},
      {"a day and one second", {refused(0, "86401", 86400)}},
      {"an HTTP date", {refused(0, HttpDate::format(start + 600), 600)}},
      {"an HTTP date gone by", {refused(0, HttpDate::format(start - 600), 1)}},
      {"an HTTP date two days ahead", {refused(0, HttpDate::format(start + 2 * 86400), 86400)}},
      {"negative is garbage", {refused(0, "-5", 30)}},
      {"a fraction is garbage", {refused(0, "1.5", 30)}},
      {"words are garbage", {refused(0, "soon", 30)}},
      {"empty is garbage", {refused(0, "", 30)}},
      {"another date form is garbage", {refused(0, "Tuesday, 14-Nov-23 22:23:20 GMT", 30)}},
      {"absent: doubling up to fifteen minutes",
       {refused(0, std::nullopt, 30), refused(30, std::nullopt, 60), refused(60, std::nullopt, 120),
        refused(120, std::nullopt, 240), refused(240, std::nullopt, 480), refused(480, std::nullopt, 900),
        refused(900, std::nullopt, 900), refused(900, std::nullopt, 900)}},
      {"a Retry-After counts in the episode's doubling",
       {refused(0, "10", 10), refused(10, std::nullopt, 60)}},
      {"a later 429 does not shorten the wait", {refused(0, "600", 600), refused(100, "5", 500)}},
      {"the wait ends on the clock", {refused(0, "120", 120), refused(119, std::nullopt, 60)}},
      {"an answer ends the episode and the doubling",
       {refused(0, std::nullopt, 30), refused(30, std::nullopt, 60), answered,
        refused(0, std::nullopt, 30)}},
      {"an answer ends the wait too", {refused(0, "600", 600), answered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingLog log;
    std::int64_t now = start;
    RelayPace pace(log, [&now] { return now; }, Calendar{"UTC"});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // The clock moves before the answer, so the expected wait is measured from the answer's own
      // time. In "the wait ends on the clock", the 429 at 119 s is the second refusal and backs
      // off 60 s, ending at 179, past the first end at 120.
      now += step.advance;
      if (step.answer == Step::refused) {
        pace.refused(relay, step.retryAfter);
      } else {
        pace.answered(relay);
      }
      const auto until = pace.waitUntil(relay);
      EXPECT_EQ(until ? std::optional<std::int64_t>(*until - now) : std::nullopt, step.wait);
    }
  }
}

// One second before the end the time is still reported; on the end itself waitUntil is empty, so a
// relay may be asked at exactly its until.
TEST_F(RelayPaceTest, WaitUntilIsEmptyOnceTheTimeHasCome) {
  EXPECT_EQ(pace_.waitUntil(relay), std::nullopt);
  pace_.refused(relay, "120");
  now_ += 119;
  EXPECT_EQ(pace_.waitUntil(relay), start + 120);
  now_ += 1;
  EXPECT_EQ(pace_.waitUntil(relay), std::nullopt);
}

TEST_F(RelayPaceTest, OneInfoLineStartsAndOneEndsEachEpisode) {
  // Trace in Berlin time (UTC+1). The first refusal sets until to start+120; the second keeps it
  // because its 60 s backoff ends sooner. An hour later, "60" gives start+3660, shown as 00:14
  // with three refusals at debug level. The first answer closes the episode, and the second has
  // none to close. The new episode's 30 s ends at 00:13:50, printed to the minute.
  RelayPace berlin(log_, [this] { return now_; }, Calendar{"Europe/Berlin"});
  berlin.answered(relay);  // no episode: nothing to say
  berlin.refused(relay, "120");                   // until 22:15:20 UTC, 23:15 in Berlin
  berlin.refused(relay, std::nullopt);            // the same episode: debug only
  now_ += 3600;
  berlin.refused(relay, "60");
  berlin.answered(relay);
  berlin.answered(relay);
  berlin.refused(relay, std::nullopt);  // a new episode: 30 s from 23:13:20 UTC
  EXPECT_EQ(infoLines(), (std::vector<std::string>{"relay asks to slow down: next try at 23:15",
                                                   "relay takes requests again",
                                                   "relay asks to slow down: next try at 00:13"}));
  for (const auto& line : log_.lines()) EXPECT_EQ(line.category, AgentLog::Category::relay);
  EXPECT_TRUE(log_.has("debug", "relay asks to slow down: next try at 00:14 (3 refusals)"));
}

TEST_F(RelayPaceTest, EachRelayHasItsOwnPace) {
  const std::string other = "https://other.example";
  pace_.refused(relay, "120");
  EXPECT_EQ(pace_.waitUntil(other), std::nullopt);
  pace_.refused(other, std::nullopt);
  EXPECT_EQ(pace_.waitUntil(other), start + 30);
  pace_.answered(other);
  EXPECT_EQ(pace_.waitUntil(other), std::nullopt);
  EXPECT_EQ(pace_.waitUntil(relay), start + 120);

  // A relay left behind in an episode whose wait is over is forgotten when another relay's
  // episode starts: its next 429 starts a new episode with the first backoff.
  now_ += 200;
  // At start+200 the relay's wait (until start+120) is over, so other's new episode drops it. The
  // relay's next 429 then counts as a first refusal (30 s) instead of a second (60 s).
  pace_.refused(other, std::nullopt);
  pace_.refused(relay, std::nullopt);
  EXPECT_EQ(pace_.waitUntil(relay), now_ + 30);
}

}  // namespace
}  // namespace torvo
