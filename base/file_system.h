// FileSystem: the few file operations FileStore is built on, abstract so that tests can put a
// fault-injecting file system in place of the disk. Every call returns the system's errno as a
// value instead of throwing; FileStore decides what a failure means. systemFileSystem() is the
// one real implementation, over the system calls; it keeps no state and may be called from any
// thread. Open files close when their handle is destroyed; a failure to close is not reported.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

namespace torvo {

// The value of a call, or the errno it failed with.
template <class T = void>
using SysResult = std::expected<T, int>;

// What FileStore checks about an entry: its type and permission bits (as in st_mode), owner
// and size.
struct FileInfo {
  mode_t mode = 0;
  uid_t owner = 0;
  std::uint64_t size = 0;

  bool operator==(const FileInfo&) const = default;
};

// A file opened for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The open file's own entry (fstat), not whatever its name points to by now.
  virtual SysResult<FileInfo> info() = 0;
  // Reads up to `buffer.size()` bytes; 0 at the end of the file. Retries interrupted reads.
  virtual SysResult<std::size_t> read(std::span<char> buffer) = 0;
};

// A file created for writing.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes some of `bytes` (perhaps fewer than all, perhaps none) and says how many. Retries
  // interrupted writes.
  virtual SysResult<std::size_t> write(std::span<const char> bytes) = 0;
  // Sets the permission bits exactly, whatever the process's umask.
  virtual SysResult<> changeMode(mode_t mode) = 0;
  // Puts the bytes written so far on the disk (fsync).
  virtual SysResult<> sync() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The entry at `path` itself, never what a symbolic link there points to (lstat).
  virtual SysResult<FileInfo> statEntry(const std::filesystem::path& path) = 0;
  // Creates one directory level; its permission bits are `mode` less the umask.
  virtual SysResult<> makeDirectory(const std::filesystem::path& path, mode_t mode) = 0;
  virtual SysResult<> changeMode(const std::filesystem::path& path, mode_t mode) = 0;

  // Opens without following a symbolic link (ELOOP) and without blocking, so that a FIFO or
  // a device planted at `path` cannot hold the caller; ENOENT when nothing is there.
  virtual SysResult<std::unique_ptr<ReadableFile>> openForReading(
      const std::filesystem::path& path) = 0;
  // Creates a file that must not exist yet (EEXIST, also for a symbolic link) with `mode`
  // less the umask.
  virtual SysResult<std::unique_ptr<WritableFile>> createNew(const std::filesystem::path& path,
                                                             mode_t mode) = 0;
  // Replaces `to` with `from` in one step.
  virtual SysResult<> rename(const std::filesystem::path& from,
                             const std::filesystem::path& to) = 0;
  virtual SysResult<> remove(const std::filesystem::path& path) = 0;
  // Puts the folder's entries on the disk, so that a rename into it survives a power cut.
  // Succeeds without syncing where that cannot be done at all: a folder the caller may not
  // open, a file system that cannot sync folders (EINVAL).
  virtual SysResult<> syncFolder(const std::filesystem::path& folder) = 0;
};

// The real file system: the system calls on the process's own disk.
FileSystem& systemFileSystem();

}  // namespace torvo
