/*
 * Checks AgentLog mostly through the file it writes. The fixture gives each test a temporary
 * directory and a non-echoing log on agent.log there, running on the real clock, so identical
 * lines logged within ten seconds would fold into a burst. Other tests capture standard error for
 * the echo, drive an injected clock through tables of burst cases, and check how a phone is named.
 */
#include "base/agent_log.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;
using Category = AgentLog::Category;

// "yyyy-MM-dd HH:mm:ss" + " [agent] " + message + "\n"
constexpr std::size_t stampAndAgentTag = 19 + 9 + 1;

class AgentLogTest : public ::testing::Test {
 protected:
  // Replaces the file with `bytes` copies of 'x', truncating whatever was there.
  void fill(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  std::uintmax_t sizeOf(const fs::path& path) { return fs::file_size(path); }

  test::TempDir dir_;
  fs::path file_ = dir_ / "agent.log";
  AgentLog log_{file_, false};
};

TEST_F(AgentLogTest, WritesStampedLinesWithCategoryAndErrorPrefix) {
  log_.info(Category::relay, "polled 2 events");
  log_.error(Category::agent, "x");
  const std::string text = test::readFile(file_);
  const std::regex expected(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[relay\] polled 2 events\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[agent\] error: x\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  struct stat st {};
  ::stat(file_.c_str(), &st);
  // A new file gets mode 0644; the check holds only when the process umask leaves those bits set.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AgentLogTest, DebugNeverTouchesTheFile) {
  log_.debug(Category::relay, "dropped a message");
  // Debug goes to the journal only, so no file is ever created.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AgentLogTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const std::string message(100, 'm');
  // 29 bytes of stamp, tag and line feed plus 100 bytes of text make 129 bytes per line.
  const std::size_t line = stampAndAgentTag + message.size();

  fill(file_, AgentLog::maxBytes - line);  // the sum is exactly 1 MiB: no rotation
  log_.info(Category::agent, message);
  // The file is now exactly maxBytes, because appendToFile rotates only when the sum is greater.
  EXPECT_EQ(sizeOf(file_), AgentLog::maxBytes);
  EXPECT_FALSE(fs::exists(dir_ / "agent.log.1"));

  log_.info(Category::agent, std::string(100, 'n'));  // one more line passes the limit
  // The full file moved to .1, and the new file holds only the 129-byte line.
  EXPECT_EQ(sizeOf(dir_ / "agent.log.1"), AgentLog::maxBytes);
  EXPECT_EQ(sizeOf(file_), line);
}

TEST_F(AgentLogTest, KeepsThreeFilesAcrossRotations) {
  const std::string big(599, 'b');
  for (int round = 1; round <= 3; ++round) {
    // Each round rewrites agent.log with 1048000 filler bytes plus "round N". With the 629-byte
    // line the sum is 1048636, which passes 1048576, so every round rotates.
    fill(file_, 1048000);
    std::ofstream(file_, std::ios::app) << "round " << round;
    log_.info(Category::agent, big + std::to_string(round));  // lines of their own, not a burst
  }
  // Round 3's file is now .1 and round 2's is .2; round 1's was unlinked by the third rotation,
  // and nothing reaches .3.
  EXPECT_NE(test::readFile(dir_ / "agent.log.1").find("round 3"), std::string::npos);
  EXPECT_NE(test::readFile(dir_ / "agent.log.2").find("round 2"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "agent.log.3"));
  // The live file holds only round 3's line: 29 + 599 + 1 = 629 bytes.
  EXPECT_EQ(sizeOf(file_), stampAndAgentTag + big.size() + 1);
}

TEST_F(AgentLogTest, ANulEndsTheTextButNotTheLine) {
  // A 12-byte string with a NUL after "before"; the length must be given, or the constructor would
  // stop at the NUL.
  log_.info(Category::app, std::string("before\0after", 12));
  log_.info(Category::app, "next");
  const std::string text = test::readFile(file_);
  EXPECT_NE(text.find("[app] before\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_NE(text.find("[app] next\n"), std::string::npos);
}

TEST_F(AgentLogTest, AnUnwritableFileLosesOnlyTheFileLine) {
  // Opening a directory for writing fails, so only the file's copy of the line is lost.
  fs::create_directory(file_);  // a directory where the file should be
  // Capture starts before the echoing log is made, so everything it writes to stderr is caught.
  testing::internal::CaptureStderr();
  AgentLog echoing(file_, true);
  echoing.info(Category::power, "holding the Mac awake");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[power] holding the Mac awake\n"),
            std::string::npos);
}

// A burst of identical lines is written once and its repeats counted: the count is said when
// another line comes, or every minute while the burst goes on. Lines further apart than the
// burst gap, or differing in level or category, are lines of their own.
TEST(AgentLogBursts, IdenticalLinesInARowBecomeOneLineWithACount) {
  using namespace std::chrono;
  struct Step {
    seconds after;  // since the step before
    bool error;
    Category category;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> written;  // the file's lines without their time stamps
  };
  // Builds n identical info steps on relay, each `gap` after the one before.
  auto times = [](int n, seconds gap, std::string text) {
    return std::vector<Step>(n, Step{gap, false, Category::relay, std::move(text)});
  };
  auto then = [](std::vector<Step> steps, const std::vector<Step>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  // 50 lines a second apart span 49 s, which is under burstReport, so their 49 repeats are said
  // only when "next" arrives. A gap of 9 s is within burstGap and 10 s is not. Of 150 lines, the
  // minute reports fall at t=61 and t=121, and the last 29 repeats stay unsaid because no other
  // line follows. An info line after errors of the same text has a new key, so the error count
  // keeps its prefix.
  const std::vector<Case> cases = {
      {"a burst ended by another line",
       then(times(50, seconds(1), "poll failed"), {{seconds(1), false, Category::agent, "next"}}),
       {"[relay] poll failed", "[relay] last line repeated 49 times", "[agent] next"}},
      {"one repeat", then(times(2, seconds(9), "x"), {{seconds(1), false, Category::relay, "y"}}),
       {"[relay] x", "[relay] last line repeated 1 time", "[relay] y"}},
      {"further apart than the gap", times(3, seconds(10), "x"), {"[relay] x", "[relay] x", "[relay] x"}},
      {"a long burst says its count each minute", times(150, seconds(1), "x"),
       {"[relay] x", "[relay] last line repeated 60 times", "[relay] last line repeated 60 times"}},
      {"errors keep their prefix",
       {{seconds(1), true, Category::power, "no"}, {seconds(1), true, Category::power, "no"},
        {seconds(1), false, Category::power, "no"}},
       {"[power] error: no", "[power] error: last line repeated 1 time", "[power] no"}},
      {"another category is another line",
       {{seconds(1), false, Category::power, "z"}, {seconds(1), false, Category::app, "z"}},
       {"[power] z", "[app] z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The clock reads `now`, which only the steps move, so every gap is exact.
    auto now = steady_clock::time_point{} + hours(1);
    AgentLog log(dir / "agent.log", false, [&] { return now; });
    for (const auto& step : c.steps) {
      now += step.after;
      if (step.error) {
        log.error(step.category, step.text);
      } else {
        log.info(step.category, step.text);
      }
    }
    std::vector<std::string> written;
    std::istringstream lines(test::readFile(dir / "agent.log"));
    // substr(20) drops the 19-character stamp and the space after it.
    for (std::string line; std::getline(lines, line);) written.push_back(line.substr(20));
    EXPECT_EQ(written, c.written);
  }
}

TEST(AgentLogEcho, WithoutAFileLinesGoToStandardErrorOnly) {
  // With no file, every info or error line goes to stderr alone.
  AgentLog log(std::nullopt, true);
  testing::internal::CaptureStderr();
  log.error(Category::app, "bad frame");
  log.debug(Category::app, "hidden");
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the error line is expected, because the debug line is not echoed.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\S+ \S+ \[app\] error: bad frame\n)"))) << err;
}

TEST(AgentLogDevice, NamesAPhoneByCleanedNameAndKid) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  // A missing or empty name, or one made only of control and invisible characters, leaves the kid
  // alone. Outer spaces and the zero-width space are removed, and a name of 50 letters is cut to
  // maxName, 40.
  const Case cases[] = {
      {std::nullopt, "k1"},
      {"", "k1"},
      {"\x01\t \u200B \x7f", "k1"},
      {"  Anna\u200B's phone ", "Anna's phone (k1)"},
      {std::string(50, 'a'), std::string(40, 'a') + " (k1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentLog::device("k1", c.name), c.expected) << c.name.value_or("<none>");
  }
}

}  // namespace
}  // namespace torvo
