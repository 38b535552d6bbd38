/*
 * Grapheme counting and prefixes run through ICU: the UTF-8 text is converted to UTF-16 and walked
 * with a character break iterator that each thread creates once and reuses. The other helpers walk
 * the UTF-8 bytes themselves, one code point at a time, with ICU's U8_NEXT and U8_PREV, where an
 * ill-formed sequence yields a negative code point. Negative values fail both the blank test and
 * the line-break test, so invalid bytes are never trimmed or split at. lines and trimmed return
 * views, so the caller's text must outlive them.
 */
#include "kit/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace torvo::UnicodeText {
namespace {

icu::BreakIterator& characterIterator() {
  // The iterator is thread_local because setText and next change its state. A failure to create it
  // throws on the first use in a thread.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character iterator unavailable");
    return it;
  }();
  return *iterator;
}

// The code point that ends at `end` (not before `start`), moving `end` to its first byte;
// negative for an invalid sequence.
UChar32 previousCodePoint(std::string_view text, std::size_t start, std::size_t& end) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(end);
  // U8_PREV never steps below `start`, which keeps trimmed's backward scan from crossing its
  // forward one.
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(start), i, c);
  end = static_cast<std::size_t>(i);
  return c;
}

bool isLineBreak(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

}  // namespace

std::size_t graphemeCount(std::string_view text) {
  if (text.empty()) return 0;
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::BreakIterator& it = characterIterator();
  it.setText(u);
  std::size_t count = 0;
  // first() sets the boundary at offset 0, so each later boundary closes one cluster.
  it.first();
  while (it.next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::BreakIterator& it = characterIterator();
  it.setText(u);
  // Offsets are UTF-16 indexes into `u`, so the prefix is cut from the converted copy; any invalid
  // bytes in it come back as U+FFFD.
  int32_t end = it.first();
  for (std::size_t i = 0; i < count; ++i) {
    const int32_t next = it.next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out;
}

std::int32_t nextCodePoint(std::string_view text, std::size_t& offset) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(offset);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  offset = static_cast<std::size_t>(i);
  return c;
}

bool isValidUTF8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (nextCodePoint(text, offset) < 0) return false;
  }
  return true;
}

std::string repairUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    if (nextCodePoint(text, offset) < 0) {
      // There is one replacement per call, so a cut multi-byte sequence becomes a single U+FFFD,
      // while each stray trail byte gets its own.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, offset - start));
    }
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t here = offset;
    if (isLineBreak(nextCodePoint(text, offset))) {
      // The here > start test drops the empty piece between two breaks, such as the one inside CR
      // LF.
      if (here > start) out.push_back(text.substr(start, here - start));
      start = offset;
    }
  }
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

std::string_view trimmed(std::string_view text, bool lineBreaks) {
  const auto isSpace = [lineBreaks](UChar32 c) { return isBlank(c) || (lineBreaks && isLineBreak(c)); };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t after = begin;
    if (!isSpace(nextCodePoint(text, after))) break;
    begin = after;
  }
  std::size_t end = text.size();
  // Stopping at begin means an all-blank text ends with an empty view.
  while (end > begin) {
    std::size_t before = end;
    if (!isSpace(previousCodePoint(text, begin, before))) break;
    end = before;
  }
  return text.substr(begin, end - begin);
}

}  // namespace torvo::UnicodeText
