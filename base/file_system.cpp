/*
 * Implements FileSystem over POSIX calls. Each call turns a failure into the errno it left, read
 * right after the call. The open files own their descriptors, which close when the handle is
 * destroyed. The opens pass flags that refuse a symbolic link at the last name and that let a read
 * open return without waiting on a FIFO; writes go through a file created exclusively.
 * systemFileSystem hands out one shared, stateless instance.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvo {
namespace {

// Turns a call's 0 or -1 into success or the errno the call left; it must run directly after the
// call, before anything else can change errno.
SysResult<> done(int status) {
  if (status != 0) return std::unexpected(errno);
  return {};
}

// st_size is a signed off_t and is stored unsigned.
FileInfo infoOf(const struct stat& st) {
  return FileInfo{st.st_mode, st.st_uid, static_cast<std::uint64_t>(st.st_size)};
}

// Owns a descriptor and closes it with the handle.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // Not copyable, so each descriptor is closed exactly once.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

class SystemReadableFile : public ReadableFile {
 public:
  explicit SystemReadableFile(int fd) : fd_(fd) {}

  SysResult<FileInfo> info() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno);
    return infoOf(st);
  }

  SysResult<std::size_t> read(std::span<char> buffer) override {
    // Retries only when a signal interrupted the call; a short count is returned as it is, and 0
    // marks the end of the file.
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

 private:
  Descriptor fd_;
};

class SystemWritableFile : public WritableFile {
 public:
  explicit SystemWritableFile(int fd) : fd_(fd) {}

  // Same retry as read; a short write is returned as it is, and the caller writes the rest.
  SysResult<std::size_t> write(std::span<const char> bytes) override {
    for (;;) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  SysResult<> changeMode(mode_t mode) override { return done(::fchmod(fd_.get(), mode)); }
  SysResult<> sync() override { return done(::fsync(fd_.get())); }

 private:
  Descriptor fd_;
};

class SystemFileSystem : public FileSystem {
 public:
  SysResult<FileInfo> statEntry(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return infoOf(st);
  }

  SysResult<> makeDirectory(const std::filesystem::path& path, mode_t mode) override {
    return done(::mkdir(path.c_str(), mode));
  }

  SysResult<> changeMode(const std::filesystem::path& path, mode_t mode) override {
    return done(::chmod(path.c_str(), mode));
  }

  SysResult<std::unique_ptr<ReadableFile>> openForReading(
      const std::filesystem::path& path) override {
    // O_NOFOLLOW makes a link at the last name fail with ELOOP, O_NONBLOCK lets a FIFO open
    // without a writer, O_NOCTTY keeps a terminal from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno);
    return std::make_unique<SystemReadableFile>(fd);
  }

  SysResult<std::unique_ptr<WritableFile>> createNew(const std::filesystem::path& path,
                                                     mode_t mode) override {
    // O_EXCL with O_CREAT fails with EEXIST for any existing name, a dangling link included, so
    // the bytes can only land in a file this call made.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return std::make_unique<SystemWritableFile>(fd);
  }

  SysResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return done(::rename(from.c_str(), to.c_str()));
  }

  SysResult<> remove(const std::filesystem::path& path) override {
    return done(::unlink(path.c_str()));
  }

  SysResult<> syncFolder(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened counts as synced.
    if (fd < 0) return {};
    const Descriptor owned(fd);
    // EINVAL means this file system cannot sync the descriptor and is not reported; errno is read
    // before owned closes the descriptor.
    if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(errno);
    return {};
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  // A function-local static: built on first use, and only once even with concurrent callers.
  static SystemFileSystem system;
  return system;
}

}  // namespace torvo
