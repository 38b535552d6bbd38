/*
 * Tests SimulatedPower with a fixture that pins TZ to UTC so wake stamps are predictable. The
 * fixture collects log lines from a recording log and builds power_ with a given source, a fixed
 * name and a power file in a temporary directory. The tests drive PowerControl calls and power
 * files, then compare the recorded actions, the remembered state and the exact log lines.
 * Table-driven tests cover power-file contents and the steps of lid holding.
 */
#include "power/simulated_power.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fakes/fake_power_platform.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The field order is battery, charging, onCharger, as the file cases show: {8, false, false} comes
// from battery 8, charging false, onCharger false.
const PowerSource givenSource{72, true, true};

class SimulatedPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ is saved before it is overridden so that TearDown can restore it.
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The temporary ofstream closes at the end of the statement, so the file is complete before the
  // next clockOffset reads it.
  void writePowerFile(const std::string& content) { std::ofstream(powerFile_) << content; }

  Strings lines() const {
    Strings result;
    for (const auto& line : log_.lines()) {
      // Every line SimulatedPower writes must be in the power category; this is checked while the
      // lines are collected.
      EXPECT_EQ(line.category, AgentLog::Category::power);
      result.push_back(line.level + ": " + line.message);
    }
    return result;
  }

  test::TempDir dir_;
  fs::path powerFile_ = dir_ / "power.json";
  test::RecordingLog log_;
  FakePowerPlatform facts_;
  // Members are built in declaration order, so dir_, powerFile_, log_ and facts_ already exist
  // when power_ is constructed.
  SimulatedPower power_{&log_, givenSource, "Test Mac", powerFile_, facts_};

 private:
  std::optional<std::string> savedTZ_;
};

TEST_F(SimulatedPowerTest, RecordsEveryOperationAndSaysWhatItWouldDo) {
  power_.beginCheckIn();
  power_.scheduleWake(1700000000);
  power_.holdAwake("until 18:00");
  power_.declareUserActivity();
  power_.releaseAwake();
  power_.cancelAllWakes();
  power_.endCheckIn();
  EXPECT_EQ(power_.powerSource(), givenSource);
  EXPECT_EQ(power_.macName(), "Test Mac");

  EXPECT_EQ(power_.actions(),
            (Strings{"beginCheckIn", "scheduleWake", "holdAwake", "declareUserActivity",
                     "releaseAwake", "cancelAllWakes", "endCheckIn"}));
  // There are six lines for seven actions because beginCheckIn and endCheckIn only record. The lid
  // line follows the hold line because the given source is on external power.
  EXPECT_EQ(lines(), (Strings{"info: would wake at 2023-11-14 22:13:20",
                              "info: would hold awake (until 18:00)",
                              "info: would hold the lid: on external power, closing it keeps "
                              "the computer awake",
                              "info: would declare user activity (full wake)",
                              "info: would release the awake assertions",
                              "info: would cancel scheduled wakes"}));
  // Release and cancel clear what was remembered, while the user-activity count stays.
  EXPECT_EQ(power_.scheduled(), std::nullopt);
  EXPECT_EQ(power_.holding(), std::nullopt);
  EXPECT_FALSE(power_.holdingLid());
  EXPECT_EQ(power_.userActivity(), 1);
}

TEST_F(SimulatedPowerTest, RemembersTheLatestRequests) {
  power_.scheduleWake(100);
  power_.scheduleWake(200);
  power_.holdAwake("a");
  power_.holdAwake("b");
  power_.declareUserActivity();
  power_.declareUserActivity();
  // Each request replaces the previous one, and user activity counts up.
  EXPECT_EQ(power_.scheduled(), 200);
  EXPECT_EQ(power_.holding(), "b");
  EXPECT_EQ(power_.userActivity(), 2);

  // clearActions empties only the call record; set replaces the source as a whole.
  power_.clearActions();
  EXPECT_TRUE(power_.actions().empty());
  power_.set(PowerSource{std::nullopt, false, true});
  EXPECT_EQ(power_.powerSource(), (PowerSource{std::nullopt, false, true}));
}

TEST_F(SimulatedPowerTest, ALineEqualToThePreviousOneIsDropped) {
  power_.set(PowerSource{72, false, false});  // on battery, so no lid line comes between
  // Holding on battery leaves the lid flag false, so no lid line comes between the hold lines and
  // the second hold line is dropped as a repeat.
  power_.holdAwake("until 18:00");
  power_.holdAwake("until 18:00");
  power_.releaseAwake();
  // This release finds no hold, so it says nothing at all; the repeat rule is not what drops it.
  power_.releaseAwake();
  // The last line said was the release line, so this hold line differs and is said again.
  power_.holdAwake("until 18:00");
  EXPECT_EQ(power_.actions(),
            (Strings{"holdAwake", "holdAwake", "releaseAwake", "releaseAwake", "holdAwake"}));
  EXPECT_EQ(lines(), (Strings{"info: would hold awake (until 18:00)",
                              "info: would release the awake assertions",
                              "info: would hold awake (until 18:00)"}));
}

TEST_F(SimulatedPowerTest, WithoutALogEverythingIsStillRecorded) {
  // This object shares powerFile_ with power_, but power_ never reads it in this test.
  SimulatedPower silent(nullptr, givenSource, "Test Mac", powerFile_, facts_);
  silent.holdAwake("x");
  silent.declareUserActivity();
  writePowerFile(R"({"clockOffset": 60})");
  EXPECT_EQ(silent.clockOffset(), 60);
  writePowerFile("not json");
  // The rejected file leaves the offset at 60 and, with no log, reports nothing.
  EXPECT_EQ(silent.clockOffset(), 60);
  EXPECT_EQ(silent.actions(), (Strings{"holdAwake", "declareUserActivity"}));
  EXPECT_EQ(silent.holding(), "x");
}

TEST_F(SimulatedPowerTest, MissingFactsAreReadOnceFromThePlatform) {
  // The platform's names are changed after construction so the test can show they were read only
  // once, in the constructor.
  facts_.setNames(std::nullopt, "host-name");
  facts_.setSnapshot(PowerSnapshot{"AC Power", std::vector<nlohmann::json>{}});
  SimulatedPower power(nullptr, std::nullopt, std::nullopt, std::nullopt, facts_);
  facts_.setNames("Later Name", std::nullopt);
  EXPECT_EQ(power.macName(), "host-name");
  // The expected source from this snapshot has no battery, is not charging and is on external
  // power.
  EXPECT_EQ(power.powerSource(), (PowerSource{std::nullopt, false, true}));
  // No power file was given, so the offset keeps its start value of 0.
  EXPECT_EQ(power.clockOffset(), 0);
}

TEST_F(SimulatedPowerTest, APowerFileSetsTheAbsoluteOffsetAndIsConsumed) {
  EXPECT_EQ(power_.clockOffset(), 0);
  EXPECT_TRUE(log_.lines().empty()) << "no file: silent";

  // The unknown member "note" is ignored.
  writePowerFile(R"({"clockOffset": 3600, "note": "ignored"})");
  EXPECT_EQ(power_.clockOffset(), 3600);
  EXPECT_FALSE(fs::exists(powerFile_));
  // This call finds no file, so the offset from the consumed file persists.
  EXPECT_EQ(power_.clockOffset(), 3600);

  // -120 replaces 3600 instead of being added to it.
  writePowerFile(R"({"clockOffset": -120})");
  EXPECT_EQ(power_.clockOffset(), -120);
  // An offset of 0 is still logged, because the presence of the member counts, not its value.
  writePowerFile(R"({"clockOffset": 0})");
  EXPECT_EQ(power_.clockOffset(), 0);
  EXPECT_EQ(lines(), (Strings{"info: simulate: clock offset now 3600 s",
                              "info: simulate: clock offset now -120 s",
                              "info: simulate: clock offset now 0 s"}));
}

// Each case starts from the given source and an offset of 300 s set by an earlier file.
TEST_F(SimulatedPowerTest, APowerFileChangesOnlyWhatItNamesOrNothingAtAll) {
  const std::string ignored = "error: simulate: ignored an unreadable power file";
  struct Case {
    const char* content;
    std::int64_t offset;
    PowerSource source;
    Strings lines;
  };
  // The cases that are applied change only the members they name; each rejected case leaves the
  // offset at 300 and the source as given.
  const Case cases[] = {
      {R"({"battery": 8, "charging": false, "onCharger": false})", 300, {8, false, false},
       {"info: simulate: power source now battery 8 %, on battery"}},
      {R"({"battery": 8})", 300, {8, true, true},
       {"info: simulate: power source now battery 8 %, on external power, charging"}},
      {R"({"battery": null, "charging": false, "note": "ignored"})", 300,
       {std::nullopt, false, true},
       {"info: simulate: power source now no battery, on external power"}},
      {R"({"battery": 0, "onCharger": false})", 300, {0, true, false},
       {"info: simulate: power source now battery 0 %, on battery, charging"}},
      {R"({"battery": 100, "charging": false})", 300, {100, false, true},
       {"info: simulate: power source now battery 100 %, on external power"}},
      {R"({"clockOffset": -60, "onCharger": false})", -60, {72, true, false},
       {"info: simulate: clock offset now -60 s",
        "info: simulate: power source now battery 72 %, on battery, charging"}},
      {R"({"clockOffset": 60})", 60, givenSource, {"info: simulate: clock offset now 60 s"}},
      // Ignored as a whole: nothing of it is applied, not even a good clockOffset.
      {R"({"battery": 101})", 300, givenSource, {ignored}},
      {R"({"battery": -1})", 300, givenSource, {ignored}},
      {R"({"battery": 18446744073709551615})", 300, givenSource, {ignored}},
      {R"({"battery": "8"})", 300, givenSource, {ignored}},
      {R"({"battery": 8.0})", 300, givenSource, {ignored}},
      {R"({"charging": 1})", 300, givenSource, {ignored}},
      {R"({"onCharger": null})", 300, givenSource, {ignored}},
      {R"({"onCharger": "false"})", 300, givenSource, {ignored}},
      {R"({"clockOffset": 60, "battery": 101})", 300, givenSource, {ignored}},
      {R"({"battery": 8, "charging": "yes"})", 300, givenSource, {ignored}},
      {R"({"clockOffset": "3600"})", 300, givenSource, {ignored}},
      {R"({"clockOffset": 1.5})", 300, givenSource, {ignored}},
      {R"({"clockOffset": 18446744073709551615})", 300, givenSource, {ignored}},
      {R"({"clockOffset": 1e30})", 300, givenSource, {ignored}},
      {R"({"offset": 3600, "Battery": 8})", 300, givenSource, {ignored}},
      {"{}", 300, givenSource, {ignored}},
      {R"([{"battery": 8}])", 300, givenSource, {ignored}},
      {"not json", 300, givenSource, {ignored}},
      {"", 300, givenSource, {ignored}},
  };
  // Each case gets a fresh log and SimulatedPower but shares powerFile_, which every read deletes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    test::RecordingLog log;
    SimulatedPower power(&log, givenSource, "Test Mac", powerFile_, facts_);
    // Sets a known offset of 300 first, so a rejected file can be seen to leave it unchanged.
    writePowerFile(R"({"clockOffset": 300})");
    ASSERT_EQ(power.clockOffset(), 300);

    writePowerFile(c.content);
    EXPECT_EQ(power.clockOffset(), c.offset);
    EXPECT_FALSE(fs::exists(powerFile_));
    EXPECT_EQ(power.powerSource(), c.source);
    Strings lines;
    for (const auto& line : log.lines()) lines.push_back(line.level + ": " + line.message);
    ASSERT_FALSE(lines.empty());
    // Only the lines of the case's own file remain after this.
    lines.erase(lines.begin());  // the 300 s of the first file
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(SimulatedPowerTest, APowerFileThatIsNotARegularFileIsLeftAlone) {
  // A FIFO exists at the path but is not a regular file.
  ASSERT_EQ(::mkfifo(powerFile_.c_str(), 0600), 0);
  // The test expects the pipe to be neither read nor deleted, and nothing to be logged.
  EXPECT_EQ(power_.clockOffset(), 0) << "a pipe without a writer must not block the clock";
  EXPECT_TRUE(fs::exists(powerFile_));
  EXPECT_TRUE(log_.lines().empty());
}

// Each hold follows the power source again: the lid is held on external power and let go on
// battery, with a line only when that changes; a release lets it go with the rest.
TEST_F(SimulatedPowerTest, TheLidIsHeldOnExternalPowerOnlyAndFollowsTheSource) {
  const std::string holdLid =
      "info: would hold the lid: on external power, closing it keeps the computer awake";
  const std::string letLid = "info: would let the lid sleep: on battery, closing it sleeps";
  struct Step {
    bool onCharger;
    const char* hold;  // the label to hold with; none: release
    Strings newLines;
    bool lid;
  };
  // In the second step the hold line equals the one said before it and is dropped, so only the lid
  // line appears.
  const Step steps[] = {
      {false, "a", {"info: would hold awake (a)"}, false},  // on battery: nothing about the lid
      {true, "a", {holdLid}, true},  // the hold line equals the one before and is dropped
      {true, "a", {"info: would hold awake (a)"}, true},  // the lid is not said again
      {false, "a", {letLid}, false},
      {false, "a", {"info: would hold awake (a)"}, false},
      {true, "b", {"info: would hold awake (b)", holdLid}, true},
      {true, nullptr, {"info: would release the awake assertions"}, false},
      {true, "b", {"info: would hold awake (b)", holdLid}, true},  // a new hold holds it again
  };
  Strings expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.hold ? step.hold : "release") +
                 (step.onCharger ? " on external power" : " on battery"));
    // Battery 50 and not charging stay fixed; only onCharger varies from step to step.
    power_.set(PowerSource{50, false, step.onCharger});
    if (step.hold != nullptr) {
      power_.holdAwake(step.hold);
    } else {
      power_.releaseAwake();
    }
    // The expected lines accumulate, so each step checks the whole log so far.
    expected.insert(expected.end(), step.newLines.begin(), step.newLines.end());
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(power_.holdingLid(), step.lid);
  }
}

TEST_F(SimulatedPowerTest, APowerFileSourceIsFollowedByTheNextHold) {
  power_.holdAwake("a");
  ASSERT_TRUE(power_.holdingLid());
  // The file moves the source to battery, but the lid flag only follows at the next hold.
  writePowerFile(R"({"onCharger": false, "charging": false})");
  power_.clockOffset();
  EXPECT_TRUE(power_.holdingLid()) << "only a hold looks at the source again";
  power_.holdAwake("a");
  EXPECT_FALSE(power_.holdingLid());
  EXPECT_EQ(lines().back(), "info: would let the lid sleep: on battery, closing it sleeps");
}

}  // namespace
}  // namespace torvo
