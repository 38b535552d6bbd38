// FakeFileSystem: a FileSystem for tests that wraps another one (the real disk by default),
// passes every call through, and makes chosen calls fail the way a full disk or a read-only
// mount does: the nth write, sync or rename, or every change until the fault is lifted. A
// failed call does not reach the wrapped file system. As on a real mount, creating an entry
// that exists fails with EEXIST before any fault (and does not count as a call), so that a
// read-only disk still lets `mkdir -p` pass the levels that exist. Every call is recorded in
// order with the path it touched and its errno. Kept in this header so that the tests of any
// library can use it. One thread at a time; the files it opens must not outlive it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "base/file_system.h"

namespace torvo::test {

class FakeFileSystem : public FileSystem {
 public:
  // The calls, named after the FileSystem and file members; `info`, `read`, `write`, `sync`
  // and a file's `changeMode` are calls on an open file and carry its path.
  enum class Op {
    statEntry,
    makeDirectory,
    changeMode,
    openForReading,
    info,
    read,
    createNew,
    write,
    sync,
    rename,
    remove,
    syncFolder,
  };

  static const char* nameOf(Op op) {
    static constexpr const char* names[] = {
        "statEntry", "makeDirectory", "changeMode", "openForReading", "info",   "read",
        "createNew", "write",         "sync",       "rename",         "remove", "syncFolder",
    };
    return names[static_cast<int>(op)];
  }

  struct Call {
    Op op;
    std::filesystem::path path;
    int error = 0;  // the errno the call returned; 0 when it succeeded

    bool operator==(const Call&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Call& call) {
      return out << nameOf(call.op) << " " << call.path << " -> " << call.error;
    }
  };

  explicit FakeFileSystem(FileSystem& inner = systemFileSystem()) : inner_(inner) {}

  // The nth call of `op` from now on (1 for the next one) fails with `code`.
  void failNth(Op op, int n, int code) { faults_[op] = Fault{n, code}; }
  // Every call of `op` fails with `code` until heal().
  void failAll(Op op, int code) { faults_[op] = Fault{0, code}; }
  // Every call that would change the disk fails with `code` until heal(), as EROFS does on a
  // read-only mount; reading and syncing pass.
  void refuseChanges(int code) {
    for (Op op : {Op::makeDirectory, Op::changeMode, Op::createNew, Op::write, Op::rename,
                  Op::remove}) {
      failAll(op, code);
    }
  }
  // Lifts every fault.
  void heal() { faults_.clear(); }

  // The recorded calls of one kind.
  std::vector<Call> callsOf(Op op) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.op == op) found.push_back(call);
    }
    return found;
  }

  SysResult<FileInfo> statEntry(const std::filesystem::path& path) override {
    return pass(Op::statEntry, path, [&] { return inner_.statEntry(path); });
  }

  SysResult<> makeDirectory(const std::filesystem::path& path, mode_t mode) override {
    return passCreating(Op::makeDirectory, path, [&] { return inner_.makeDirectory(path, mode); });
  }

  SysResult<> changeMode(const std::filesystem::path& path, mode_t mode) override {
    return pass(Op::changeMode, path, [&] { return inner_.changeMode(path, mode); });
  }

  SysResult<std::unique_ptr<ReadableFile>> openForReading(
      const std::filesystem::path& path) override {
    auto opened = pass(Op::openForReading, path, [&] { return inner_.openForReading(path); });
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<Readable>(*this, path, std::move(*opened));
  }

  SysResult<std::unique_ptr<WritableFile>> createNew(const std::filesystem::path& path,
                                                     mode_t mode) override {
    auto created = passCreating(Op::createNew, path, [&] { return inner_.createNew(path, mode); });
    if (!created) return std::unexpected(created.error());
    return std::make_unique<Writable>(*this, path, std::move(*created));
  }

  SysResult<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return pass(Op::rename, from, [&] { return inner_.rename(from, to); });
  }

  SysResult<> remove(const std::filesystem::path& path) override {
    return pass(Op::remove, path, [&] { return inner_.remove(path); });
  }

  SysResult<> syncFolder(const std::filesystem::path& folder) override {
    return pass(Op::syncFolder, folder, [&] { return inner_.syncFolder(folder); });
  }

  std::vector<Call> calls;

 private:
  struct Fault {
    int countdown;  // calls until the failing one; 0 fails every call
    int code;
  };

  class Readable : public ReadableFile {
   public:
    Readable(FakeFileSystem& files, std::filesystem::path path, std::unique_ptr<ReadableFile> inner)
        : files_(files), path_(std::move(path)), inner_(std::move(inner)) {}
    SysResult<FileInfo> info() override {
      return files_.pass(Op::info, path_, [&] { return inner_->info(); });
    }
    SysResult<std::size_t> read(std::span<char> buffer) override {
      return files_.pass(Op::read, path_, [&] { return inner_->read(buffer); });
    }

   private:
    FakeFileSystem& files_;
    std::filesystem::path path_;
    std::unique_ptr<ReadableFile> inner_;
  };

  class Writable : public WritableFile {
   public:
    Writable(FakeFileSystem& files, std::filesystem::path path, std::unique_ptr<WritableFile> inner)
        : files_(files), path_(std::move(path)), inner_(std::move(inner)) {}
    SysResult<std::size_t> write(std::span<const char> bytes) override {
      return files_.pass(Op::write, path_, [&] { return inner_->write(bytes); });
    }
    SysResult<> changeMode(mode_t mode) override {
      return files_.pass(Op::changeMode, path_, [&] { return inner_->changeMode(mode); });
    }
    SysResult<> sync() override {
      return files_.pass(Op::sync, path_, [&] { return inner_->sync(); });
    }

   private:
    FakeFileSystem& files_;
    std::filesystem::path path_;
    std::unique_ptr<WritableFile> inner_;
  };

  // The errno a fault injects into this call of `op`, or 0 to let it through.
  int injected(Op op) {
    const auto found = faults_.find(op);
    if (found == faults_.end()) return 0;
    Fault& fault = found->second;
    const int code = fault.code;
    if (fault.countdown == 0) return code;
    if (--fault.countdown > 0) return 0;
    faults_.erase(found);
    return code;
  }

  // Makes the call unless a fault fails it, and records it.
  template <class F>
  auto pass(Op op, const std::filesystem::path& path, F&& call) -> decltype(call()) {
    if (const int code = injected(op)) {
      calls.push_back({op, path, code});
      return std::unexpected(code);
    }
    return record(op, path, std::forward<F>(call));
  }

  template <class F>
  auto record(Op op, const std::filesystem::path& path, F&& call) -> decltype(call()) {
    auto result = call();
    calls.push_back({op, path, result ? 0 : result.error()});
    return result;
  }

  // A call that creates `path`: where an entry exists already it goes to the wrapped file
  // system, which refuses it, whatever fault waits.
  template <class F>
  auto passCreating(Op op, const std::filesystem::path& path, F&& call) -> decltype(call()) {
    if (inner_.statEntry(path)) return record(op, path, std::forward<F>(call));
    return pass(op, path, std::forward<F>(call));
  }

  FileSystem& inner_;
  std::map<Op, Fault> faults_;
};

}  // namespace torvo::test
