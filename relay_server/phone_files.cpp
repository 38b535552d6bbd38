/*
 * Resolves the rest of a request path to a regular file under a served directory, with the
 * Content-Type to send it as. find decodes percent escapes, turns an empty path into index.html
 * and refuses any empty, dot-led or backslashed segment before it touches the disk. It then
 * resolves symlinks in both the directory and the path, and keeps the file only when the result
 * still lies strictly below the resolved directory.
 */
#include "relay_server/phone_files.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "kit/ascii.h"
#include "kit/url.h"

namespace torvo::PhoneFiles {
namespace {

// The decoded path, or nothing for a malformed escape or a decoded NUL.
std::optional<std::string> percentDecoded(std::string_view text) {
  auto out = PercentEncoding::decodeBytes(text);
  // An escape such as "%00" decodes to NUL, which is refused here like a malformed escape.
  if (out && out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Every segment a plain name: none empty, none starting with a dot (which covers "." and ".."
// and hidden files), no backslash.
bool plainSegments(const std::string& path) {
  if (path.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto segment = path.substr(start, end == std::string::npos ? end : end - start);
    // A leading, trailing or doubled slash gives an empty segment, so "/a", "a/" and "a//b" all
    // fail.
    if (segment.empty() || segment.front() == '.') return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool isInside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  const auto [rootEnd, candidateAt] =
      std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  // Every component of root must match the start of candidate, and candidate must have at least
  // one more, so root itself counts as outside.
  return rootEnd == root.end() && candidateAt != candidate.end();
}

}  // namespace

std::optional<Found> find(const std::string& dir, std::string_view rest) {
  if (dir.empty()) return std::nullopt;
  auto relative = percentDecoded(rest);
  if (!relative) return std::nullopt;
  if (relative->empty()) *relative = "index.html";
  if (!plainSegments(*relative)) return std::nullopt;
  std::error_code error;
  // canonical needs the directory to exist and resolves its symlinks; a missing directory gives an
  // error and so no file.
  const auto root = std::filesystem::canonical(dir, error);
  if (error) return std::nullopt;
  // weakly_canonical resolves symlinks along the part that exists, so a link inside the directory
  // that points elsewhere lands outside it and fails isInside.
  const auto candidate = std::filesystem::weakly_canonical(root / *relative, error);
  if (error || !isInside(root, candidate)) return std::nullopt;
  // is_regular_file follows links, so directories and missing files give nothing, and an error
  // also reads as false.
  if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
  return Found{candidate, contentType(candidate)};
}

std::string contentType(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  // Extensions are compared lowercased, so "App.JS" gives ".js"; a name with no extension gives
  // "", which is not in the table.
  const auto found = types.find(Ascii::lowerCase(path.extension().string()));
  return found == types.end() ? "application/octet-stream" : found->second;
}

}  // namespace torvo::PhoneFiles
