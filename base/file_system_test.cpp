/*
 * Checks SystemFileSystem on a real temporary directory. Each call must hand back the system's
 * errno as a value, lstat and fstat must describe the entry itself and the open file, and a new
 * file must keep its bytes and exact mode through a rename. The fixture builds one of each entry
 * kind the cases need.
 */
#include "base/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace torvo {
namespace {

namespace fs = std::filesystem;

class SystemFileSystemTest : public ::testing::Test {
 protected:
  // A plain file holding "hello", a link to it, a link to nothing, a non-empty folder and a FIFO;
  // the 022 mask gives the file 0644.
  void SetUp() override {
    ::umask(022);
    std::ofstream(dir_ / "file") << "hello";
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directories(dir_ / "full" / "child");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }

  // The errno of a call; 0 when it succeeded.
  template <class T>
  static int errorOf(const SysResult<T>& result) {
    // 0 stands for success, so one table can list successes and failures alike.
    return result ? 0 : result.error();
  }

  test::TempDir dir_;
  FileSystem& files_ = systemFileSystem();
};

TEST_F(SystemFileSystemTest, ReportsTheSystemsErrnoAsAValue) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  };
  FileSystem& f = files_;
  const fs::path d = dir_.path();
  // The FIFO open returns at once with success; a dangling link still counts as an existing name
  // for exclusive creation; renaming a file over a folder gives EISDIR; a folder sync succeeds
  // even for a missing folder.
  const Case cases[] = {
      {"stat of a missing entry", [&] { return errorOf(f.statEntry(d / "missing")); }, ENOENT},
      {"open of a missing file", [&] { return errorOf(f.openForReading(d / "missing")); }, ENOENT},
      {"open through a link", [&] { return errorOf(f.openForReading(d / "link")); }, ELOOP},
      {"open of a FIFO without a writer", [&] { return errorOf(f.openForReading(d / "fifo")); }, 0},
      {"create over a file", [&] { return errorOf(f.createNew(d / "file", 0600)); }, EEXIST},
      {"create through a dangling link",
       [&] { return errorOf(f.createNew(d / "dangling", 0600)); }, EEXIST},
      {"create in a missing folder",
       [&] { return errorOf(f.createNew(d / "no" / "file", 0600)); }, ENOENT},
      {"make an existing directory", [&] { return errorOf(f.makeDirectory(d / "full", 0700)); },
       EEXIST},
      {"change the mode of a missing entry",
       [&] { return errorOf(f.changeMode(d / "missing", 0600)); }, ENOENT},
      {"rename over a non-empty folder",
       [&] { return errorOf(f.rename(d / "file", d / "full")); }, EISDIR},
      {"remove a missing file", [&] { return errorOf(f.remove(d / "missing")); }, ENOENT},
      {"sync a folder", [&] { return errorOf(f.syncFolder(d)); }, 0},
      {"sync a folder that cannot be opened",
       [&] { return errorOf(f.syncFolder(d / "missing")); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.code);
  }
  // None of the failing calls touched the file.
  EXPECT_EQ(test::readFile(dir_ / "file"), "hello");
}

TEST_F(SystemFileSystemTest, StatDescribesTheEntryItselfAndAnOpenFileItsOwnEntry) {
  const auto link = files_.statEntry(dir_ / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->mode));

  const auto file = files_.statEntry(dir_ / "file");
  ASSERT_TRUE(file);
  EXPECT_TRUE(S_ISREG(file->mode));
  EXPECT_EQ(file->mode & 07777, 0644u);
  EXPECT_EQ(file->owner, ::getuid());
  EXPECT_EQ(file->size, 5u);

  auto opened = files_.openForReading(dir_ / "file");
  ASSERT_TRUE(opened);
  // Removing and recreating the name with other bytes means a stat by name would now differ from
  // the open handle's.
  fs::remove(dir_ / "file");
  std::ofstream(dir_ / "file") << "a longer replacement";
  // The open handle still describes the original 5-byte file.
  EXPECT_EQ((*opened)->info(), file);
  char buffer[16];
  EXPECT_EQ((*opened)->read(buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // 0 marks the end of the file.
  EXPECT_EQ((*opened)->read(buffer), 0u);
}

// Under mask 077, creation with 0600 gives 0600; changeMode then sets 0644 exactly, and the bits
// survive the rename.
TEST_F(SystemFileSystemTest, ANewFileGetsItsBytesAndExactModeAndRenamesIntoPlace) {
  ::umask(077);
  auto created = files_.createNew(dir_ / "new", 0600);
  ASSERT_TRUE(created);
  const std::string bytes = "written";
  EXPECT_EQ((*created)->write(bytes), bytes.size());
  EXPECT_TRUE((*created)->changeMode(0644));
  EXPECT_TRUE((*created)->sync());
  // Destroys the handle, closing the file before the rename.
  created->reset();

  EXPECT_TRUE(files_.rename(dir_ / "new", dir_ / "file"));
  EXPECT_EQ(test::readFile(dir_ / "file"), "written");
  EXPECT_EQ(files_.statEntry(dir_ / "file")->mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

}  // namespace
}  // namespace torvo
