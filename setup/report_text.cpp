/*
 * Implements the two ReportText helpers with ICU. Lowering goes through a UnicodeString using the
 * root locale. Word splitting walks the UTF-8 code points with UnicodeText::nextCodePoint and
 * classes each one by ICU's character properties.
 */
#include "setup/report_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace torvo::ReportText {
namespace {

bool isWordCharacter(UChar32 c, bool digits) {
  if (c < 0) return false;
  if (u_isalpha(c)) return true;
  if (!digits) return false;
  const auto type = u_charType(c);
  // With digits on, decimal digits, letter numbers and other numbers (such as Roman numerals and
  // superscripts) all count as word characters.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string lowered(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::vector<std::string> words(std::string_view text, bool digits) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t offset = 0;
  bool inWord = false;
  while (offset < text.size()) {
    const std::size_t here = offset;
    // nextCodePoint moves offset past the sequence it reads, so `here` keeps the byte where this
    // code point starts, and words are cut only on whole sequences.
    const bool wordCharacter = isWordCharacter(UnicodeText::nextCodePoint(text, offset), digits);
    if (wordCharacter && !inWord) start = here;
    if (!wordCharacter && inWord) out.emplace_back(text.substr(start, here - start));
    inWord = wordCharacter;
  }
  // A word that runs to the end of the text has no separator after it, so it is added here.
  if (inWord) out.emplace_back(text.substr(start));
  return out;
}

}  // namespace torvo::ReportText
