/*
 * Reads and writes the agent's files through an injected FileSystem (files_), refusing anything
 * not owned by ownerUID_, writable by group or others, of the wrong type or larger than
 * maxFileBytes. A write replaces a file atomically: the bytes go to a fresh temporary name beside
 * it, are given their mode and synced, and are renamed over the target, after which the folder is
 * synced. Failures surface as FileStoreError, whose message describe builds from its kind, path
 * and errno, while createDirectories throws std::system_error instead.
 */
#include "base/file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <system_error>

namespace torvo {
namespace {

// Only the io kind carries an errno, which strerror turns into text.
std::string describe(FileStoreError::Kind kind, const std::filesystem::path& path, int code) {
  switch (kind) {
    case FileStoreError::Kind::unsafeOwner:
      return path.string() + " has the wrong owner";
    case FileStoreError::Kind::unsafeMode:
      return path.string() + " is writable by others";
    case FileStoreError::Kind::notRegularFile:
      return path.string() + " is not a regular file";
    case FileStoreError::Kind::io:
      return path.string() + ": " + std::strerror(code);
  }
  return path.string();
}

std::uint32_t freshRandom() {
  // One random_device per thread, so temporary names need no shared lock.
  static thread_local std::random_device device;
  return static_cast<std::uint32_t>(device());
}

// mkdir -p, giving each directory it creates exactly `mode`.
void createDirectories(FileSystem& files, const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path current;
  // Walks the path one component at a time: "/srv/a" tries "/srv" and then "/srv/a". The root and
  // the empty name that a trailing slash yields are skipped.
  for (const auto& part : path) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (const auto made = files.makeDirectory(current, mode)) {
      // Only directories made here have their mode forced; an existing one, reported as EEXIST, is
      // left as it is.
      if (const auto changed = files.changeMode(current, mode); !changed) {
        throw std::system_error(changed.error(), std::generic_category(), current.string());
      }
    } else if (made.error() != EEXIST) {
      throw std::system_error(made.error(), std::generic_category(), current.string());
    }
  }
}

}  // namespace

FileStoreError::FileStoreError(Kind kind, std::filesystem::path path, int code)
    : std::runtime_error(describe(kind, path, code)),
      kind_(kind),
      path_(std::move(path)),
      code_(code) {}

void FileStore::ensureDirectory(const std::filesystem::path& path, mode_t mode) const {
  // Any failed stat, not only a missing entry, leads to creating the directories; if the second
  // stat also fails, that is an io error.
  auto info = files_->statEntry(path);
  if (!info) {
    createDirectories(*files_, path, mode);
    info = files_->statEntry(path);
    if (!info) throw FileStoreError(FileStoreError::Kind::io, path, info.error());
  }
  if (!S_ISDIR(info->mode)) throw FileStoreError(FileStoreError::Kind::notRegularFile, path);
  if (info->owner != ownerUID_) throw FileStoreError(FileStoreError::Kind::unsafeOwner, path);
  // Group or other write bits are removed by setting `mode`; the directory is refused only if that
  // fails.
  if ((info->mode & 022) != 0 && !files_->changeMode(path, mode)) {
    throw FileStoreError(FileStoreError::Kind::unsafeMode, path);
  }
}

std::optional<std::string> FileStore::read(const std::filesystem::path& path) const {
  // Opened without blocking: a FIFO or a device planted in place of the file would otherwise
  // hold the open (and start-up) until someone writes to it. It is refused below.
  auto file = files_->openForReading(path);
  if (!file) {
    if (file.error() == ENOENT) return std::nullopt;
    throw FileStoreError(FileStoreError::Kind::io, path, file.error());
  }
  // The checks use the opened handle's own information, so they describe the very file that is
  // then read.
  const auto info = (*file)->info();
  if (!info) throw FileStoreError(FileStoreError::Kind::io, path, info.error());
  if (!S_ISREG(info->mode)) throw FileStoreError(FileStoreError::Kind::notRegularFile, path);
  if (info->owner != ownerUID_) throw FileStoreError(FileStoreError::Kind::unsafeOwner, path);
  if ((info->mode & 022) != 0) throw FileStoreError(FileStoreError::Kind::unsafeMode, path);
  // A file above maxFileBytes is refused as EFBIG before any byte is read.
  if (info->size > maxFileBytes) throw FileStoreError(FileStoreError::Kind::io, path, EFBIG);

  // Read to the end, but never past the cap: the file may grow after the fstat.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const auto n = (*file)->read(buffer);
    if (!n) throw FileStoreError(FileStoreError::Kind::io, path, n.error());
    if (*n == 0) break;
    bytes.append(buffer, *n);
    // The cap is checked after each 64 KiB chunk, so at most one chunk past it is held before the
    // read is refused.
    if (bytes.size() > maxFileBytes) throw FileStoreError(FileStoreError::Kind::io, path, EFBIG);
  }
  return bytes;
}

std::optional<nlohmann::json> FileStore::readJSON(const std::filesystem::path& path) const {
  auto bytes = read(path);
  if (!bytes) return std::nullopt;
  // A missing file gives nullopt, and malformed JSON makes nlohmann::json::parse throw.
  return nlohmann::json::parse(*bytes);
}

void FileStore::write(const std::string& bytes, const std::filesystem::path& path,
                      mode_t mode) const {
  std::filesystem::path temp = path;
  // The temporary name sits beside the target, e.g. state.json.tmp-412-93817, so the rename stays
  // within one folder; random_, when set, replaces freshRandom.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(random_ ? random_() : freshRandom());

  auto created = files_->createNew(temp, mode);
  if (!created) throw FileStoreError(FileStoreError::Kind::io, temp, created.error());
  std::unique_ptr<WritableFile> file = std::move(*created);

  // Closes the file before removing the temporary, so a failed write leaves no stray file behind.
  auto fail = [&](int code) {
    file.reset();
    files_->remove(temp);
    throw FileStoreError(FileStoreError::Kind::io, temp, code);
  };

  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = file->write(std::span(bytes).subspan(written));
    if (!n) fail(n.error());
    // A write that takes no bytes is treated as EIO, which keeps the loop from spinning forever.
    if (*n == 0) fail(EIO);
    written += *n;
  }
  // The mode is set on the open file after writing, and the data is synced before the rename, so
  // the target name never shows unsynced bytes.
  if (const auto changed = file->changeMode(mode); !changed) fail(changed.error());
  if (const auto synced = file->sync(); !synced) fail(synced.error());
  file.reset();

  // The file is closed before the rename. On failure the temporary is removed and the error names
  // the target.
  if (const auto renamed = files_->rename(temp, path); !renamed) {
    files_->remove(temp);
    throw FileStoreError(FileStoreError::Kind::io, path, renamed.error());
  }
  // The rename lives in the folder's entries: until they reach the disk, a power cut may bring
  // back the old file (or none) although the new bytes were synced.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // When syncFolder_ is set it runs in place of the file system's folder sync, whose failure would
  // otherwise throw.
  if (syncFolder_) {
    syncFolder_(folder);
  } else if (const auto synced = files_->syncFolder(folder); !synced) {
    throw FileStoreError(FileStoreError::Kind::io, folder, synced.error());
  }
}

void FileStore::writeJSON(const nlohmann::json& value, const std::filesystem::path& path,
                          mode_t mode) const {
  // Two-space indentation and a trailing newline.
  write(value.dump(2) + "\n", path, mode);
}

void FileStore::remove(const std::filesystem::path& path) const { files_->remove(path); }

}  // namespace torvo
