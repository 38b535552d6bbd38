/*
 * Tests FakeFileSystem against a real temporary directory. The save helper drives a create, write,
 * sync and rename through the fake, and each test checks both the recorded calls and what actually
 * landed on disk. The tests cover pass-through recording, a one-shot fault on the nth call of each
 * kind, and refuseChanges with heal, including the rule that an entry that already exists is
 * refused with EEXIST before any fault applies.
 */
#include "tests/fakes/fake_file_system.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace torvo::test {
namespace {

namespace fs = std::filesystem;
using Op = FakeFileSystem::Op;
using Call = FakeFileSystem::Call;

// The errno of a call; 0 when it succeeded.
template <class T>
int errorOf(const SysResult<T>& result) {
  return result ? 0 : result.error();
}

// Creates `name` in `dir` with `bytes` through `files`, syncs it and renames it to `name` +
// ".done"; the errno of the first step that failed, or 0.
int save(FakeFileSystem& files, const fs::path& dir, const std::string& name,
         const std::string& bytes) {
  // Stops at the first failing step, so a failed createNew leaves no file, and a failed write or
  // sync leaves the file under its plain name with no ".done".
  auto file = files.createNew(dir / name, 0600);
  if (!file) return file.error();
  if (auto n = (*file)->write(bytes); !n) return n.error();
  if (auto synced = (*file)->sync(); !synced) return synced.error();
  return errorOf(files.rename(dir / name, dir / (name + ".done")));
}

class FakeFileSystemTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeFileSystem files_;
};

TEST_F(FakeFileSystemTest, PassesCallsToTheDiskAndRecordsThem) {
  ASSERT_EQ(save(files_, dir_.path(), "a", "bytes"), 0);
  EXPECT_EQ(readFile(dir_ / "a.done"), "bytes");
  EXPECT_FALSE(files_.remove(dir_ / "missing"));

  // Calls that succeeded keep the default error of 0; only the remove of the missing entry carries
  // ENOENT from the real disk.
  const std::vector<Call> expected = {
      {Op::createNew, dir_ / "a"}, {Op::write, dir_ / "a"},
      {Op::sync, dir_ / "a"},      {Op::rename, dir_ / "a"},
      {Op::remove, dir_ / "missing", ENOENT},
  };
  EXPECT_EQ(files_.calls, expected);
}

// Only the nth call of the chosen kind fails, and it leaves the disk as it was.
TEST_F(FakeFileSystemTest, FailsOnlyTheNthCallOfAKind) {
  struct Case {
    Op op;
    int code;
  };
  for (const Case c : {Case{Op::createNew, EROFS}, Case{Op::write, ENOSPC}, Case{Op::sync, EIO},
                       Case{Op::rename, EROFS}}) {
    SCOPED_TRACE(FakeFileSystem::nameOf(c.op));
    TempDir dir;
    FakeFileSystem files;
    // With n = 2, the countdown drops from 2 to 1 on "one" and from 1 to 0 on "two", which fails
    // and erases the fault, so "three" passes again.
    files.failNth(c.op, 2, c.code);
    EXPECT_EQ(save(files, dir.path(), "one", "bytes"), 0);
    EXPECT_EQ(save(files, dir.path(), "two", "bytes"), c.code);
    EXPECT_EQ(save(files, dir.path(), "three", "bytes"), 0);

    std::vector<int> errors;
    for (const Call& call : files.callsOf(c.op)) errors.push_back(call.error);
    EXPECT_EQ(errors, (std::vector<int>{0, c.code, 0}));
    EXPECT_EQ(readFile(dir / "one.done"), "bytes");
    EXPECT_EQ(readFile(dir / "three.done"), "bytes");
    EXPECT_FALSE(fs::exists(dir / "two.done"));
    if (c.op == Op::createNew) {
      EXPECT_FALSE(fs::exists(dir / "two"));
    }
    if (c.op == Op::write) {
      // The failed write never reaches the disk, but createNew already ran, so "two" exists and is
      // empty.
      EXPECT_EQ(fs::file_size(dir / "two"), 0u);
    }
  }
}

TEST_F(FakeFileSystemTest, RefusesEveryChangeUntilHealedWhileReadingGoesOn) {
  std::ofstream(dir_ / "kept") << "kept";
  fs::create_directory(dir_ / "folder");
  files_.refuseChanges(EROFS);

  EXPECT_EQ(save(files_, dir_.path(), "a", "x"), EROFS);
  EXPECT_EQ(errorOf(files_.makeDirectory(dir_ / "new", 0700)), EROFS);
  EXPECT_EQ(errorOf(files_.changeMode(dir_ / "kept", 0600)), EROFS);
  EXPECT_EQ(errorOf(files_.rename(dir_ / "kept", dir_ / "moved")), EROFS);
  EXPECT_EQ(errorOf(files_.remove(dir_ / "kept")), EROFS);
  // An entry that exists is refused as the system refuses it, before the fault.
  EXPECT_EQ(errorOf(files_.makeDirectory(dir_ / "folder", 0700)), EEXIST);
  EXPECT_EQ(errorOf(files_.createNew(dir_ / "kept", 0600)), EEXIST);

  auto opened = files_.openForReading(dir_ / "kept");
  ASSERT_TRUE(opened);
  char buffer[8];
  // Reads are outside the refused set, so they pass; "kept" holds 4 bytes.
  EXPECT_EQ((*opened)->read(buffer), 4u);
  EXPECT_TRUE(files_.statEntry(dir_ / "kept"));
  EXPECT_TRUE(files_.syncFolder(dir_.path()));
  EXPECT_EQ(readFile(dir_ / "kept"), "kept");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  files_.heal();
  EXPECT_EQ(save(files_, dir_.path(), "a", "x"), 0);
  EXPECT_TRUE(files_.remove(dir_ / "kept"));
  EXPECT_FALSE(fs::exists(dir_ / "kept"));
}

}  // namespace
}  // namespace torvo::test
