/*
 * Tests FileStore against a real temporary directory and, through FileStoreFaultTest, against a
 * fake file system that fails chosen calls. The fixture's helpers build files and folders with
 * exact modes, catch the FileStoreError a call throws and list the directory. With them each test
 * checks the error's kind, path and code, what the target holds afterwards, and that no temporary
 * file is left. The fault cases make one step of a save fail and then require the next save to
 * succeed, so a failure must leave nothing behind that hinders later saves.
 */
#include "base/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakes/fake_file_system.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using Kind = FileStoreError::Kind;
namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  // A fixed mask makes the modes of files the tests create predictable; tests that need another
  // mask set it themselves.
  void SetUp() override { ::umask(022); }

  fs::path makeFile(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    const fs::path path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before the chmod
    // after it sets the exact mode that the umask would otherwise trim.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }

  fs::path makeDirectory(const std::string& name, mode_t mode) {
    const fs::path path = dir_ / name;
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Uses lstat, so a symbolic link's own bits are reported; the mask 07777 drops the file-type
  // bits, so a file made with 0644 compares equal to 0644u.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Returns the FileStoreError that f throws; any other exception passes through to the test. When
  // nothing is thrown, ADD_FAILURE has already failed the test, and the returned error, with an
  // empty path, only lets the caller's comparison run on.
  template <class F>
  static FileStoreError errorOf(F&& f) {
    try {
      f();
    } catch (const FileStoreError& error) {
      return error;
    }
    ADD_FAILURE() << "no FileStoreError thrown";
    return FileStoreError(Kind::io, "", 0);
  }

  // Sorted file names of the test directory, independent of listing order; tests compare them with
  // one expected name to show that no temporary file stayed behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  // Owned by the user running the tests, so every file the helpers make passes the owner check.
  FileStore store_{::getuid()};
};

// A missing file is not an error, and 0644 is accepted because only write bits for group or others
// are refused.
TEST_F(FileStoreTest, ReadsTrustedFilesAndTreatsMissingAsNothing) {
  EXPECT_EQ(store_.read(dir_ / "missing.json"), std::nullopt);
  EXPECT_EQ(store_.read(makeFile("a", "hello", 0600)), "hello");
  EXPECT_EQ(store_.read(makeFile("b", "world", 0644)), "world");
}

TEST_F(FileStoreTest, RefusesFilesThatCannotBeTrusted) {
  const fs::path good = makeFile("good", "x");
  const fs::path link = dir_ / "link";
  fs::create_symlink(good, link);
  fs::create_directory(dir_ / "dir");

  struct Case {
    fs::path path;
    Kind kind;
    int code;
  };
  // Each untrusted entry with the error it must give: the link fails in open with ELOOP and is
  // reported as an I/O error, the directory as the wrong kind, 0664 and 0646 for a group or an
  // other write bit, and a file of maxFileBytes + 1 = 1048577 bytes as EFBIG.
  const Case cases[] = {
      {link, Kind::io, ELOOP},
      {dir_ / "dir", Kind::notRegularFile, 0},
      {makeFile("group-writable", "x", 0664), Kind::unsafeMode, 0},
      {makeFile("other-writable", "x", 0646), Kind::unsafeMode, 0},
      {makeFile("too-big", std::string(FileStore::maxFileBytes + 1, 'x')), Kind::io, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const FileStoreError error = errorOf([&] { store_.read(c.path); });
    EXPECT_EQ(error, FileStoreError(c.kind, c.path, c.code));
  }
}

// The limit is inclusive: a file of exactly 1048576 bytes is read whole.
TEST_F(FileStoreTest, AcceptsExactlyOneMebibyte) {
  const fs::path path = makeFile("limit", std::string(FileStore::maxFileBytes, 'x'));
  EXPECT_EQ(store_.read(path)->size(), 1048576u);
}

TEST_F(FileStoreTest, RefusesFileOfAnotherOwner) {
  // Handing a file to another user needs root, so ordinary runs skip this case.
  if (::getuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  const fs::path path = makeFile("planted", "x");
  ASSERT_EQ(::chown(path.c_str(), test::nobodyUID, test::nobodyGID), 0);
  EXPECT_EQ(errorOf([&] { store_.read(path); }), FileStoreError(Kind::unsafeOwner, path));
}

TEST_F(FileStoreTest, RefusesAFifoWithoutWaitingForAWriter) {
  const fs::path fifo = dir_ / "state.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Should the read block in open, a writer appears after a few seconds and lets it go on,
  // so that the fault shows as a failure instead of a hung test.
  std::atomic<bool> released = false;
  std::jthread guard([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait ends only after five seconds or when the test asks
    // the thread to stop; only the timeout goes on to open the writer.
    if (wake.wait_for(lock, stop, std::chrono::seconds(5), [] { return false; }) ||
        stop.stop_requested()) {
      return;
    }
    released = true;
    // Opening the write end without blocking succeeds only while a reader is waiting in open,
    // which is exactly the hung case this guard releases.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  });
  // The system file system opens without blocking, so the store reaches its type check and refuses
  // the FIFO well before the guard's five seconds are up.
  const FileStoreError error = errorOf([&] { store_.read(fifo); });
  // Stopping wakes the guard at once, so the join does not sit out the five seconds.
  guard.request_stop();
  guard.join();
  EXPECT_FALSE(released) << "the read waited for a writer";
  EXPECT_EQ(error, FileStoreError(Kind::notRegularFile, fifo));
}

TEST_F(FileStoreTest, DescriptionsNameThePath) {
  // Each kind puts its own sentence after the path; an I/O error appends the system's text for its
  // code.
  EXPECT_EQ(FileStoreError(Kind::unsafeOwner, "/d/f").description(), "/d/f has the wrong owner");
  EXPECT_EQ(FileStoreError(Kind::unsafeMode, "/d/f").description(), "/d/f is writable by others");
  EXPECT_EQ(FileStoreError(Kind::notRegularFile, "/d/f").description(),
            "/d/f is not a regular file");
  EXPECT_EQ(FileStoreError(Kind::io, "/d/f", EFBIG).description(), "/d/f: File too large");
}

// Under mask 077, a mode taken only from file creation would come out as 0600, so reading 0644
// shows that the store sets the bits explicitly; the listing shows that each write's temporary
// file is gone.
TEST_F(FileStoreTest, WriteReplacesAtomicallyWithTheGivenMode) {
  const fs::path path = dir_ / "state.json";
  ::umask(077);  // the mode must not depend on the process's mask
  store_.write("first", path, 0644);
  store_.write("second", path, 0644);
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(store_.read(path), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

// The rename is made durable as well: the folder is synced after it, when the file's name
// already holds the new bytes; a failed rename syncs nothing.
TEST_F(FileStoreTest, WriteSyncsTheFolderAfterTheRename) {
  const fs::path path = dir_ / "state.json";
  // Each sync call paired with what the target held at that moment, read through store_, so the
  // test proves the rename came before the sync.
  std::vector<std::pair<fs::path, std::optional<std::string>>> synced;
  // This constructor takes the sync callback; the empty random function keeps the default random
  // names.
  const FileStore store(::getuid(), {}, [&](const fs::path& folder) {
    synced.emplace_back(folder, store_.read(path));
  });
  store.write("first", path, 0600);
  store.write("second", path, 0600);
  fs::create_directories(dir_ / "busy/child");  // a non-empty directory cannot be renamed over
  // This rename fails, so the expected list has only the two successful writes and no third sync.
  EXPECT_THROW(store.write("x", dir_ / "busy", 0600), FileStoreError);
  const decltype(synced) expected = {{dir_.path(), "first"}, {dir_.path(), "second"}};
  EXPECT_EQ(synced, expected);
}

TEST_F(FileStoreTest, WriteNeverReusesALeftoverTemporaryFile) {
  const fs::path path = makeFile("devices.json", "old");
  // With the random number fixed at 42, the temporary name is predictable, "<name>.tmp-<pid>-42",
  // and the test plants a file there before the write.
  FileStore fixed(::getuid(), [] { return 42u; });
  const fs::path leftover =
      makeFile("devices.json.tmp-" + std::to_string(::getpid()) + "-42", "half");

  // Exclusive creation fails with EEXIST naming the leftover; the store neither overwrites nor
  // removes it, and the target keeps its old bytes.
  EXPECT_EQ(errorOf([&] { fixed.write("new", path, 0600); }),
            FileStoreError(Kind::io, leftover, EEXIST));
  EXPECT_EQ(store_.read(path), "old");
  EXPECT_EQ(test::readFile(leftover), "half");
}

TEST_F(FileStoreTest, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  fs::create_directory(target / "child");  // a non-empty directory cannot be renamed over
  // The rename fails after the temporary file was written; the store removes that file, so only
  // the directory remains.
  EXPECT_EQ(errorOf([&] { store_.write("x", target, 0600); }).kind(), Kind::io);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FileStoreTest, WriteThroughASymlinkedTemporaryNameFails) {
  const fs::path path = dir_ / "config.json";
  const fs::path victim = makeFile("victim", "keep");
  FileStore fixed(::getuid(), [] { return 7u; });
  // A link at the temporary name that points to victim; exclusive creation without following links
  // refuses it, so no byte reaches victim.
  fs::create_symlink(victim, dir_ / ("config.json.tmp-" + std::to_string(::getpid()) + "-7"));
  EXPECT_EQ(errorOf([&] { fixed.write("x", path, 0644); }).kind(), Kind::io);
  EXPECT_EQ(test::readFile(victim), "keep");
}

// Keys must come out as alpha, name, zeta whatever the insertion order; slashes stay unescaped,
// nested lines are indented by two spaces, and non-ASCII text is kept as UTF-8.
TEST_F(FileStoreTest, JSONRoundTripIsSortedIndentedAndKeepsSlashes) {
  const fs::path path = dir_ / "devices.json";
  const nlohmann::json value = {{"zeta", 1}, {"alpha", "https://relay.example/a"}, {"name", "Zoë"}};
  store_.writeJSON(value, path, 0600);
  const std::string text = test::readFile(path);
  EXPECT_LT(text.find("\"alpha\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"name\""), text.find("\"zeta\""));
  EXPECT_NE(text.find("https://relay.example/a"), std::string::npos);
  EXPECT_NE(text.find("\n  \"zeta\": 1"), std::string::npos);
  EXPECT_NE(text.find("Zoë"), std::string::npos);
  EXPECT_EQ(store_.readJSON(path), value);
  // A missing file gives nothing through the JSON overload too.
  EXPECT_EQ(store_.readJSON(dir_ / "none.json"), std::nullopt);
}

TEST_F(FileStoreTest, ReadJSONPassesDecodingErrors) {
  const fs::path path = makeFile("broken.json", "{\"a\":");
  // Truncated JSON reaches the caller as the library's parse error, not as FileStoreError.
  EXPECT_THROW(store_.readJSON(path), nlohmann::json::parse_error);
}

// Every level the call creates, not only the last, ends up with 0700.
TEST_F(FileStoreTest, EnsureDirectoryCreatesEveryLevelWithTheMode) {
  const fs::path nested = dir_ / "a" / "b" / "c";
  store_.ensureDirectory(nested, 0700);
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", nested}) {
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
}

// 0777 is tightened to the requested 0755; 0700 has no group or other write bit, so it is left as
// it is and not widened to 0755.
TEST_F(FileStoreTest, EnsureDirectoryTightensOnlyWritableDirectories) {
  const fs::path open = makeDirectory("open", 0777);
  const fs::path privateDir = makeDirectory("private", 0700);
  store_.ensureDirectory(open, 0755);
  store_.ensureDirectory(privateDir, 0755);
  EXPECT_EQ(modeOf(open), 0755u);
  EXPECT_EQ(modeOf(privateDir), 0700u);
}

TEST_F(FileStoreTest, EnsureDirectoryRefusesWrongKindsAndOwners) {
  const fs::path file = makeFile("file", "x");
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir_ / "link");
  EXPECT_EQ(errorOf([&] { store_.ensureDirectory(file, 0755); }),
            FileStoreError(Kind::notRegularFile, file));
  // A symbolic link to a directory is refused as the wrong kind too, because the entry itself is
  // checked and not its target.
  EXPECT_EQ(errorOf([&] { store_.ensureDirectory(dir_ / "link", 0755); }),
            FileStoreError(Kind::notRegularFile, dir_ / "link"));

  // The rest needs root to hand the folder to another user; without root the test ends here.
  if (::getuid() != 0) return;
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0777);
  ASSERT_EQ(::chown(foreign.c_str(), test::nobodyUID, test::nobodyGID), 0);
  EXPECT_EQ(errorOf([&] { store_.ensureDirectory(foreign, 0755); }),
            FileStoreError(Kind::unsafeOwner, foreign));
  // The owner check comes first: the foreign folder is refused and keeps its 0777 instead of being
  // tightened.
  EXPECT_EQ(modeOf(foreign), 0777u);
}

TEST_F(FileStoreTest, EnsureDirectoryPassesTheSystemErrorWhenCreationFails) {
  // A level below a regular file cannot be created; the store passes the system_error on and does
  // not wrap it in FileStoreError.
  const fs::path blocked = makeFile("blocker", "x") / "sub";
  EXPECT_THROW(store_.ensureDirectory(blocked, 0755), std::system_error);
}

// The same store over a file system that fails chosen calls the way a full disk or a
// read-only mount does.
class FileStoreFaultTest : public FileStoreTest {
 protected:
  using Op = test::FakeFileSystem::Op;

  // The temporary file of a write of `path` by `faulty_`.
  static fs::path temporaryOf(const fs::path& path) {
    // Follows the store's temporary-name pattern, with the random number fixed at 9 below.
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-9";
    return temp;
  }

  // Declared before faulty_, so it is built first and destroyed last, which the store's pointer to
  // it requires.
  test::FakeFileSystem files_;
  FileStore faulty_{::getuid(), files_, [] { return 9u; }};
};

// Whatever step of a save fails, the file stays whole (the old one, or the new one once the
// rename is done), no temporary file stays behind, the error names the path and carries the
// system's code, and the next save goes through.
TEST_F(FileStoreFaultTest, AFailedSaveKeepsTheFileWholeAndTheNextSaveSucceeds) {
  const fs::path path = dir_ / "state.json";
  struct Case {
    const char* step;
    Op op;
    int code;
    fs::path named;
    std::string left;
  };
  // Failures before the rename name the temporary file and leave "old"; a failed rename names the
  // target; a failed folder sync names the folder and leaves "new", because the rename has already
  // happened.
  const Case cases[] = {
      {"create in a read-only folder", Op::createNew, EROFS, temporaryOf(path), "old"},
      {"write to a full disk", Op::write, ENOSPC, temporaryOf(path), "old"},
      {"write that fails on the device", Op::write, EIO, temporaryOf(path), "old"},
      {"mode of the temporary file", Op::changeMode, EPERM, temporaryOf(path), "old"},
      {"sync to a full disk", Op::sync, ENOSPC, temporaryOf(path), "old"},
      {"rename in a folder turned read-only", Op::rename, EROFS, path, "old"},
      {"folder sync", Op::syncFolder, EIO, dir_.path(), "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each round starts from the same "old" file, since the previous round ended with "next".
    makeFile("state.json", "old");
    // Makes one call of the case's step fail with the case's code; the save after it must not meet
    // the fault again.
    files_.failNth(c.op, 1, c.code);
    EXPECT_EQ(errorOf([&] { faulty_.write("new", path, 0600); }),
              FileStoreError(Kind::io, c.named, c.code));
    // Read through store_, which has no injected faults.
    EXPECT_EQ(store_.read(path), c.left);
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});

    faulty_.write("next", path, 0600);
    EXPECT_EQ(store_.read(path), "next");
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
  }
}

// A later failure also removes the temporary file it made, and only that; a failed creation
// made none and removes nothing.
TEST_F(FileStoreFaultTest, OnlyTheSavesOwnTemporaryFileIsRemoved) {
  const fs::path path = makeFile("devices.json", "old");
  for (const Op op : {Op::createNew, Op::write, Op::sync, Op::rename}) {
    SCOPED_TRACE(test::FakeFileSystem::nameOf(op));
    // Drops the record of earlier rounds, so callsOf sees only this save.
    files_.calls.clear();
    files_.failNth(op, 1, EIO);
    EXPECT_THROW(faulty_.write("new", path, 0600), FileStoreError);
    const auto removed = files_.callsOf(Op::remove);
    // A failed creation made no file, and whatever sits at that name was not made by this save, so
    // nothing is removed; every later failure removes exactly the save's own temporary file.
    if (op == Op::createNew) {
      EXPECT_TRUE(removed.empty());
    } else {
      const std::vector<test::FakeFileSystem::Call> expected = {{Op::remove, temporaryOf(path)}};
      EXPECT_EQ(removed, expected);
    }
  }
}

TEST_F(FileStoreFaultTest, ADiskRefusingEveryChangeFailsTheSaveUntilItRecovers) {
  const fs::path path = makeFile("config.json", "old");
  // Every changing call fails with EROFS until heal; the first of them, creating the temporary
  // file, is where the save stops, while reads still work.
  files_.refuseChanges(EROFS);
  EXPECT_EQ(errorOf([&] { faulty_.write("new", path, 0644); }),
            FileStoreError(Kind::io, temporaryOf(path), EROFS));
  EXPECT_EQ(faulty_.read(path), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});

  files_.heal();
  faulty_.write("new", path, 0644);
  EXPECT_EQ(faulty_.read(path), "new");
  // After healing, the store sets 0644 on the new file.
  EXPECT_EQ(modeOf(path), 0644u);
}

// A failure in open, in the fstat of the open file or in reading gives an I/O error naming the
// file with EIO; the final read shows that none of the faults lasts.
TEST_F(FileStoreFaultTest, AFailedReadNamesTheFileWithTheSystemsCode) {
  const fs::path path = makeFile("state.json", "{}");
  for (const Op op : {Op::openForReading, Op::info, Op::read}) {
    SCOPED_TRACE(test::FakeFileSystem::nameOf(op));
    files_.failNth(op, 1, EIO);
    EXPECT_EQ(errorOf([&] { faulty_.read(path); }), FileStoreError(Kind::io, path, EIO));
  }
  EXPECT_EQ(faulty_.read(path), "{}");
}

TEST_F(FileStoreFaultTest, EnsureDirectoryOnAReadOnlyDisk) {
  const fs::path open = makeDirectory("open", 0777);
  const fs::path privateDir = makeDirectory("private", 0700);
  files_.refuseChanges(EROFS);

  // A missing level cannot be made: the system's own error, naming the first missing level.
  try {
    // Neither "new" nor "new/sub" exists, so creation fails at "new", and the error names that
    // level.
    faulty_.ensureDirectory(dir_ / "new" / "sub", 0700);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EROFS, std::generic_category()));
    EXPECT_NE(std::string(error.what()).find((dir_ / "new").string()), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(dir_ / "new"));

  // A folder open to others cannot be tightened, and stays refused.
  EXPECT_EQ(errorOf([&] { faulty_.ensureDirectory(open, 0755); }),
            FileStoreError(Kind::unsafeMode, open));
  // The chmod was refused, so 0777 is still in place.
  EXPECT_EQ(modeOf(open), 0777u);

  // A safe folder needs no change.
  EXPECT_NO_THROW(faulty_.ensureDirectory(privateDir, 0755));
  EXPECT_EQ(modeOf(privateDir), 0700u);
}

TEST_F(FileStoreFaultTest, EnsureDirectoryFailsWhenANewLevelsModeCannotBeSet) {
  // The second chmod fails: the first sets a after it is made, the second b, so the error names
  // a/b and c is never made.
  files_.failNth(Op::changeMode, 2, EPERM);
  try {
    faulty_.ensureDirectory(dir_ / "a" / "b" / "c", 0700);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::error_code(EPERM, std::generic_category()));
    EXPECT_NE(std::string(error.what()).find((dir_ / "a" / "b").string()), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "c"));
}

}  // namespace
}  // namespace torvo
