/*
 * Tests ModelStore against a simulated home directory. A first start creates only the device list
 * and the configuration, each with its mode. Saved records load back equal. Files that are unsafe
 * or undecodable make load throw and stay as found, and decode errors name the file. Failed saves
 * are logged and reported as false, and a FakeFileSystem injects write and create failures to show
 * that a refused save leaves the old file and no temporary file behind. Each loop case gets its
 * own TempDir so cases never see each other's files.
 */
#include "model/model_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "kit/pairing.h"
#include "tests/fakes/fake_file_system.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;

class ModelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(paths_.dataDir);
  }

  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Masks off the file-type bits, leaving only permission bits to compare with 0600 or 0644.
    return st.st_mode & 0777;
  }

  void plant(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    // The file is written first and then chmodded, so the requested mode holds whatever umask
    // created it with.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  test::TempDir home_;
  AgentPaths paths_ = AgentPaths::simulate(home_.path());
  test::RecordingLog log_;
  // Declared after paths_ and log_ because members are initialised in declaration order and the
  // store needs both.
  ModelStore store_{paths_, log_};
};

TEST_F(ModelStoreTest, FirstStartMakesDevicesAndConfigOnly) {
  const LoadedModel model = store_.load("https://relay.example/");
  // The trailing slash of the given relay is dropped.
  EXPECT_EQ(model.devices.relay, "https://relay.example");
  EXPECT_TRUE(Pairing::isValidTopic(model.devices.topic));
  EXPECT_TRUE(model.devices.devices.empty());
  EXPECT_EQ(model.config, AgentConfig());
  EXPECT_EQ(model.state, AgentStateFile());
  EXPECT_EQ(model.backup, std::nullopt);
  EXPECT_TRUE(log_.has("info", "created a new topic and an empty device list"));

  EXPECT_EQ(modeOf(paths_.devices()), 0600u);
  EXPECT_EQ(modeOf(paths_.config()), 0644u);
  // State and backup are only written by an explicit save, never by a first load.
  EXPECT_FALSE(fs::exists(paths_.state()));
  EXPECT_FALSE(fs::exists(paths_.backup()));

  // A second start keeps the topic and logs nothing new.
  test::RecordingLog again;
  // The existing device list is loaded and the new relay argument is ignored, because
  // `initialRelay` only seeds a new list.
  EXPECT_EQ(ModelStore(paths_, again).load("https://other.example").devices, model.devices);
  EXPECT_TRUE(again.lines().empty());
}

TEST_F(ModelStoreTest, ConfigIsNormalisedAndWrittenBackEveryStart) {
  plant(paths_.config(), R"({"checkIn":20,"awakeHoursDefault":99})", 0644);
  const LoadedModel model = store_.load("https://relay.example");
  // The out-of-range values are clamped: checkIn 20 becomes 15 and awakeHoursDefault 99 becomes
  // 24, and the written file matches these normalised values.
  EXPECT_EQ(model.config.checkInMinutes(), 15);
  EXPECT_EQ(model.config.awakeHoursDefault(), 24);
  const auto written = nlohmann::json::parse(test::readFile(paths_.config()));
  EXPECT_EQ(written, model.config.toJSON());
}

TEST_F(ModelStoreTest, SavedFilesLoadBackEqual) {
  LoadedModel model = store_.load("https://relay.example");
  model.devices.devices.push_back(PairedDevice{"abcdefghij", Bytes(32, 1), "Anna", 10, 20});
  model.state.awakeUntil = 5000;
  model.state.drops.role = 2;
  Backup backup(77);
  // An entry holding nullopt must survive the round trip.
  backup.updates["AutomaticDownload"] = std::nullopt;
  ASSERT_TRUE(store_.saveDevices(model.devices));
  ASSERT_TRUE(store_.saveState(model.state));
  ASSERT_TRUE(store_.saveBackup(backup));
  EXPECT_EQ(modeOf(paths_.state()), 0644u);
  EXPECT_EQ(modeOf(paths_.backup()), 0600u);

  const LoadedModel loaded = store_.load("https://ignored.example");
  EXPECT_EQ(loaded.devices, model.devices);
  EXPECT_EQ(loaded.state, model.state);
  EXPECT_EQ(loaded.backup, backup);

  store_.removeBackup();
  // After removeBackup, load reports no backup, the same as on a first start.
  EXPECT_EQ(store_.load("https://ignored.example").backup, std::nullopt);
}

TEST_F(ModelStoreTest, FilesThatCannotBeTrustedOrReadStopTheLoadAndStayAsFound) {
  struct Case {
    const char* what;
    fs::path path;
    std::string text;
    mode_t mode;
  };
  // Cases cover broken JSON, missing required keys, a devices file writable by others (0666), a
  // value of the wrong type, and an object that must hold exactly one key but holds two.
  const Case cases[] = {
      {"state not JSON", paths_.state(), "{broken", 0644},
      {"state without drops", paths_.state(), R"({"replay":{"seen":[]}})", 0644},
      {"devices writable by others", paths_.devices(), R"({"relay":"r","topic":"t","devices":[]})", 0666},
      {"devices missing topic", paths_.devices(), R"({"relay":"r","devices":[]})", 0600},
      {"config of the wrong kind", paths_.config(), R"({"checkIn":"often"})", 0644},
      {"backup without takenAt", paths_.backup(), R"({"pmset":{},"updates":{}})", 0600},
      {"backup with two screen locks", paths_.backup(),
       R"({"takenAt":1,"pmset":{},"updates":{},"screenLock":{"off":{},"immediate":{}}})", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    const AgentPaths paths = AgentPaths::simulate(home.path());
    fs::create_directories(paths.dataDir);
    // c.path points into the fixture's data directory, so only its filename is kept and joined to
    // this case's own directory.
    const fs::path path = paths.dataDir / c.path.filename();
    plant(path, c.text, c.mode);
    ::chmod(path.c_str(), c.mode);
    test::RecordingLog log;
    EXPECT_ANY_THROW(ModelStore(paths, log).load("https://relay.example"));
    // The file still holds the planted text: load never rewrites a file it rejected.
    EXPECT_EQ(test::readFile(path), c.text);
  }
}

TEST_F(ModelStoreTest, DecodeErrorsNameTheFile) {
  plant(paths_.state(), R"({"replay":{"seen":[]}})", 0644);
  try {
    store_.load("https://relay.example");
    FAIL() << "no error";
  } catch (const ModelDecodeError& error) {
    EXPECT_EQ(std::string(error.what()),
              paths_.state().string() + " couldn't be read: the value of \"drops\" is missing or wrong");
  }
}

TEST_F(ModelStoreTest, AOneKeyFailureSaysSo) {
  // An empty screenLock object has zero keys where exactly one is expected.
  plant(paths_.backup(), R"({"takenAt":1,"pmset":{},"updates":{},"screenLock":{}})", 0600);
  try {
    store_.load("https://relay.example");
    FAIL() << "no error";
  } catch (const ModelDecodeError& error) {
    EXPECT_EQ(std::string(error.what()),
              paths_.backup().string() + " couldn't be read: Invalid number of keys found, expected one.");
  }
}

TEST_F(ModelStoreTest, AFailedSaveIsLoggedAndReported) {
  store_.load("https://relay.example");
  // A non-empty directory stands where state.json should go, so the save cannot put a file there.
  fs::create_directory(paths_.state());  // a directory where the file should be
  fs::create_directory(paths_.state() / "x");
  EXPECT_FALSE(store_.saveState(AgentStateFile()));
  const auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, "error");
  EXPECT_TRUE(lines.back().message.starts_with("couldn't save a file (" + paths_.state().string()))
      << lines.back().message;
}

// A save that the disk refuses is logged with the temporary file and the system's reason, the
// file on disk stays as it was with no temporary file beside it, and the next save writes it.
TEST_F(ModelStoreTest, ASaveTheDiskRefusesIsLoggedAndTheNextSaveWrites) {
  using Op = test::FakeFileSystem::Op;
  struct Case {
    const char* disk;
    Op op;
    int code;
  };
  // ENOSPC on a write stands for a full disk, and EROFS on creating a new file stands for a
  // read-only one.
  const Case cases[] = {
      {"full", Op::write, ENOSPC},
      {"read-only", Op::createNew, EROFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    test::TempDir home;
    const AgentPaths paths = AgentPaths::simulate(home.path());
    fs::create_directories(paths.dataDir);
    test::RecordingLog log;
    test::FakeFileSystem files;
    ModelStore store(paths, log, files);
    store.load("https://relay.example");
    AgentStateFile state;
    state.awakeUntil = 5000;
    // A first successful save gives a file on disk to compare against after the failed save.
    ASSERT_TRUE(store.saveState(AgentStateFile()));
    const std::string before = test::readFile(paths.state());

    files.failNth(c.op, 1, c.code);
    EXPECT_FALSE(store.saveState(state));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, "error");
    const std::string& message = lines.back().message;
    // The logged path is the temporary file beside state.json, with ".tmp-" and a suffix, so the
    // failure came before the real file was replaced.
    EXPECT_TRUE(message.starts_with("couldn't save a file (" + paths.state().string() + ".tmp-"))
        << message;
    EXPECT_TRUE(message.ends_with(std::string(": ") + std::strerror(c.code) + ")")) << message;
    EXPECT_EQ(test::readFile(paths.state()), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.dataDir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the three real files remain, so the temporary file was cleaned up.
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "devices.json", "state.json"}));

    // The injected failure does not persist: the next save writes, and load returns the state just
    // saved.
    EXPECT_TRUE(store.saveState(state));
    EXPECT_EQ(store.load("https://relay.example").state, state);
  }
}

}  // namespace
}  // namespace torvo
