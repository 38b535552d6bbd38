/*
 * Tests RealSystemSettings with scripts in a temporary directory and a host built from lambdas. A
 * dry run logs "would run" and changes nothing. A real run logs its exit status, with -1 for a
 * tool that cannot be started. Missing reading tools give empty answers without logging. Login
 * items are read only when the effective user is root and a console user is known, and the host
 * helper counts console-user lookups so a test can show that step is skipped.
 */
#include "mac/real_system_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/test_support.h"

namespace torvo {
namespace {

using test::RecordingLog;
using test::TempDir;

// Builds a Host from three parts: a function giving the effective uid, a function giving the
// console uid that also counts its calls in `consoleAsks` when one is given, and the tool path.
RealSystemSettings::Host host(uid_t effective, std::optional<uid_t> console, std::string tool,
                              int* consoleAsks = nullptr) {
  return {[effective] { return effective; },
          [console, consoleAsks] {
            if (consoleAsks) ++*consoleAsks;
            return console;
          },
          std::move(tool)};
}

// An executable script standing in for the background-items tool.
std::string script(const TempDir& dir, const std::string& body) {
  // The script is named sfltool, so the tool name in log lines reads "sfltool dumpbtm", the same
  // as for the real path used in LoginItemsFailureIsLogged.
  const auto path = dir / "sfltool";
  // The temporary ofstream is closed at the end of this statement, so the whole script is on disk
  // before chmod makes it executable.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(RealSystemSettingsTest, DryRunLogsAndChangesNothing) {
  RecordingLog log;
  TempDir dir;
  const auto marker = dir / "ran";
  // Dry run is on. The script the login-item read would run touches the same marker, so the marker
  // shows whether anything ran.
  RealSystemSettings settings(log, true, host(0, 501, script(dir, "touch " + marker.string())));
  EXPECT_TRUE(settings.run({"/bin/sh", {"-c", "touch " + marker.string()}}));
  EXPECT_EQ(settings.loginItems(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Exactly one line: the dry-run `run` logs, and the dry-run login-item read logs nothing.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has("info", "would run: sh -c touch " + marker.string()));
}

TEST(RealSystemSettingsTest, RunLogsTheStatus) {
  RecordingLog log;
  RealSystemSettings settings(log, false);
  EXPECT_TRUE(settings.run({"/bin/sh", {"-c", "exit 0"}}));
  EXPECT_FALSE(settings.run({"/bin/sh", {"-c", "exit 4"}}));
  // A status of -1 is logged like any other and also makes `run` return false.
  EXPECT_FALSE(settings.run(SystemCommand::pmset(PmsetScope::charger, PmsetKey::womp, 1)));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "ran: sh -c exit 0 → 0");
  EXPECT_EQ(lines[1].message, "ran: sh -c exit 4 → 4");
  EXPECT_EQ(lines[2].message, "ran: pmset -c womp 1 → -1");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, "info");
    EXPECT_EQ(line.category, AgentLog::Category::agent);
  }
}

TEST(RealSystemSettingsTest, MissingReadingToolsGiveEmptyAnswers) {
  RecordingLog log;
  RealSystemSettings settings(log, true);
  // An empty string and nullopt are the empty answers, and a missing tool adds no log line.
  EXPECT_EQ(settings.pmsetCustom(), "");
  EXPECT_EQ(settings.readUpdate(UpdateKey::AutomaticDownload), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RealSystemSettingsTest, LoginItemsOnlyAsRootWithAConsoleUser) {
  RecordingLog log;
  TempDir dir;
  // The script exits 2 unless its first argument is dumpbtm. It prints a section header for UID
  // 501 and then one enabled app record named Foo.
  const auto tool = script(dir, "[ \"$1\" = dumpbtm ] || exit 2\n"
                                "echo 'Records for UID 501: x'\n"
                                "printf '#1:\\nType: app\\nDisposition: [enabled]\\nName: Foo\\n'");
  int asks = 0;
  EXPECT_EQ(RealSystemSettings(log, false, host(1000, 501, tool, &asks)).loginItems(), std::nullopt);
  // With effective uid 1000 (not root), loginItems returns before the console-user function is
  // called, so the counter stays 0.
  EXPECT_EQ(asks, 0) << "not root: the console user is not even asked";
  EXPECT_EQ(RealSystemSettings(log, false, host(0, std::nullopt, tool)).loginItems(), std::nullopt);
  EXPECT_EQ(RealSystemSettings(log, false, host(0, 502, tool)).loginItems(), std::nullopt)
      << "no section for the console user";
  EXPECT_EQ(RealSystemSettings(log, false, host(0, 501, tool)).loginItems(),
            std::vector<LoginItem>{LoginItem{"Foo"}});
  EXPECT_TRUE(log.lines().empty());
}

TEST(RealSystemSettingsTest, LoginItemsFailureIsLogged) {
  RecordingLog log;
  TempDir dir;
  // The header is valid, but the script exits 1, so the result is nullopt and status 1 is logged.
  EXPECT_EQ(RealSystemSettings(log, false, host(0, 501, script(dir, "echo 'Records for UID 501: x'; exit 1")))
                .loginItems(),
            std::nullopt);
  EXPECT_EQ(RealSystemSettings(log, false, host(0, 501, "/usr/bin/sfltool")).loginItems(),
            std::nullopt);
  EXPECT_TRUE(log.has("info", "sfltool dumpbtm → 1"));
  EXPECT_TRUE(log.has("info", "sfltool dumpbtm → -1"));
}

}  // namespace
}  // namespace torvo
