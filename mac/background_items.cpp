/*
 * Parses the printed background-item dump and keeps only the enabled app and login-item records of
 * one user. parse reads the text line by line. A "Records for UID" line opens a section and
 * decides whether it belongs to the requested user. A "#<n>:" line closes the current record, and
 * other lines inside a matching section become name and value fields. Each finished record goes
 * through item, which filters by Type and Disposition and takes its path from path(). The loop and
 * finishRecord share the fields map and the inSection flag.
 */
#include "mac/background_items.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "kit/unicode_text.h"
#include "kit/url.h"
#include "setup/report_text.h"

namespace torvo::BackgroundItems {
namespace {

using ReportText::lowered;
using UnicodeText::trimmed;

constexpr std::string_view sectionPrefix = "Records for UID";

// Accepts only a whole unsigned decimal, because from_chars must consume every byte: "501" gives
// 501, while "501x", "-1", "" or a value beyond uint32 give nothing.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The user id of a "Records for UID <n>: …" line.
std::optional<std::uint32_t> sectionUID(std::string_view line) {
  // The caller has checked the prefix. "Records for UID 501 : x" leaves " 501 : x", which is cut
  // at the first colon and trimmed to "501".
  auto rest = line.substr(sectionPrefix.size());
  // The first non-empty piece between colons.
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  // "Records for UID:" leaves nothing, so that section matches no user, not even uid 0.
  if (rest.empty()) return std::nullopt;
  return decimal(trimmed(rest.substr(0, rest.find(':'))));
}

bool isRecordHeader(std::string_view line) {
  // A header is '#', digits, then ':', as in "#7:". "#:" fails the size check and "#a:" fails the
  // digit test.
  if (line.size() < 3 || line.front() != '#' || line.back() != ':') return false;
  const auto number = line.substr(1, line.size() - 2);
  return std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

bool isLoginItemType(const std::string& type) {
  // The caller lowers the type. "app (0x2)" and "app(0x2)" match; "application" and "legacy app"
  // do not.
  return type == "app" || type.starts_with("app ") || type.starts_with("app(") ||
         type.starts_with("login item");
}

bool isEnabled(const std::string& disposition) {
  const auto words = ReportText::words(disposition, false);
  // "enabled" must be a whole word, so "[notenabled]" and "[disabled]" do not count.
  return std::ranges::find(words, "enabled") != words.end();
}

std::optional<std::string> present(const std::map<std::string, std::string>& fields,
                                   const std::string& name) {
  const auto it = fields.find(name);
  // A missing field, an empty value and the literal "(null)" all count as absent.
  if (it == fields.end() || it->second.empty() || it->second == "(null)") return std::nullopt;
  return it->second;
}

// The last path component without its extension.
std::string stem(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // dot > 0 keeps a name such as ".hidden" whole, while "Foo.app" becomes "Foo".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::optional<LoginItem> item(const std::map<std::string, std::string>& fields) {
  const auto type = fields.find("Type");
  if (type == fields.end() || !isLoginItemType(lowered(type->second))) return std::nullopt;
  const auto disposition = fields.find("Disposition");
  if (disposition == fields.end() || !isEnabled(lowered(disposition->second))) {
    return std::nullopt;
  }
  LoginItem out;
  const auto url = fields.find("URL");
  if (url != fields.end()) out.path = path(url->second);
  if (auto name = present(fields, "Name")) {
    out.name = *name;
  } else {
    // With no usable Name, the item is named after the path's stem, or "?" when the URL gave no
    // path.
    out.name = out.path ? stem(*out.path) : "?";
  }
  out.bundleID = present(fields, "Bundle Identifier");
  out.parentID = present(fields, "Parent Identifier");
  return out;
}

}  // namespace

std::optional<std::vector<LoginItem>> parse(std::string_view text, std::uint32_t uid) {
  std::vector<LoginItem> result;
  bool inSection = false;
  // Separates a user with no section (nothing) from one whose sections hold no listed items (an
  // empty list).
  bool seen = false;
  std::map<std::string, std::string> fields;

  const auto finishRecord = [&] {
    // Records beyond maxItems are dropped, but fields are still cleared so no record's values
    // reach the next one.
    if (inSection && result.size() < maxItems) {
      if (auto found = item(fields)) result.push_back(std::move(*found));
    }
    fields.clear();
  };

  for (const auto raw : UnicodeText::lines(text)) {
    const auto line = trimmed(raw);
    if (line.starts_with(sectionPrefix)) {
      // Finishes the previous record before inSection changes, so that record is judged by the
      // section it was read in.
      finishRecord();
      inSection = sectionUID(line) == uid;
      seen = seen || inSection;
    } else if (isRecordHeader(line)) {
      finishRecord();
    } else if (inSection) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // emplace keeps an existing key, so the first value of a repeated field wins.
      fields.emplace(std::string(trimmed(line.substr(0, colon))),
                     std::string(trimmed(line.substr(colon + 1))));
    }
  }
  // The last record has no header after it, so it is finished here.
  finishRecord();
  if (!seen) return std::nullopt;
  return result;
}

std::optional<std::string> path(std::string_view fromURL) {
  if (!fromURL.starts_with("file://")) return std::nullopt;
  const auto url = Url::parse(fromURL);
  if (!url) return std::nullopt;
  auto decoded = PercentEncoding::decode(url->path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  while (decoded->size() >= 2 && decoded->back() == '/') decoded->pop_back();
  // Trailing slashes are stripped only while two or more characters remain, so "/" survives and an
  // empty path gives nothing.
  if (decoded->empty()) return std::nullopt;
  return decoded;
}

}  // namespace torvo::BackgroundItems
