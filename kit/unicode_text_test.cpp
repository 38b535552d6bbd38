/*
 * Table tests for lines, trimmed, and repairUTF8 with isValidUTF8. Many cases put invalid UTF-8
 * next to breaks and blanks to show that a bad sequence is read as one unit and never counts as a
 * break or a space. Each case is traced with its text printed in escaped form.
 */
#include "kit/unicode_text.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

TEST(UnicodeTextLines, SplitAtEveryLineBreakAndDropEmptyLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Invalid bytes stay in the line where they sit. In the last case the first byte is a cut
  // sequence of its own, and the complete three-byte sequence after it still splits the text.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r\nc", {"a", "b", "c"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"\n\r\n\n", {}},
      {"\r\n a \r\n\r\nb\n", {" a ", "b"}},           // spaces are kept
      {"a\tb\u00A0c", {"a\tb\u00A0c"}},                // not line breaks
      {"a\xC2\n\xE2\x80" "b", {"a\xC2", "\xE2\x80" "b"}},  // a cut sequence never hides a break
      {"a\x85" "b\xA8" "c", {"a\x85" "b\xA8" "c"}},    // lone trail bytes are no break
      {"\xE2\xE2\x80\xA8x", {"\xE2", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto lines = UnicodeText::lines(c.text);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
  }
}

TEST(UnicodeTextTrimmed, TrimsBlanksAndOnRequestLineBreaks) {
  struct Case {
    std::string text;
    std::string trimmed;           // tabs and space separators only
    std::string withLineBreaks;    // and the line breaks
  };
  // The first column shows that a line break stops the trimming of blanks, so blanks beyond it
  // stay; the second column removes both kinds together.
  const Case cases[] = {
      {"", "", ""},
      {"word", "word", "word"},
      {" \t\u00A0\u3000a b\u2003 \t", "a b", "a b"},
      {"\n a \r\n", "\n a \r\n", "a"},
      {"\u2028\u0085x\u2029\v\f", "\u2028\u0085x\u2029\v\f", "x"},
      {" \n x \n ", "\n x \n", "x"},
      {"   ", "", ""},
      {" \n\t", "\n", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // a zero-width space is no Zs
      {" \xFF ", "\xFF", "\xFF"},                           // invalid bytes are kept
      {"\xC2\xA0\x80", "\x80", "\x80"},
      {"\x80\xC2\xA0", "\x80", "\x80"},
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(UnicodeText::trimmed(c.text), c.trimmed);
    EXPECT_EQ(UnicodeText::trimmed(c.text, true), c.withLineBreaks);
  }
}

TEST(UnicodeTextRepair, ReplacesEachInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string repaired;
  };
  // Overlong, surrogate and out-of-range forms get one U+FFFD per byte because no leading part of
  // them can begin a valid sequence, unlike a sequence that is merely cut short.
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b\xE2\x82", "a" + fffd + "b" + fffd},
      {"\xF0\x9F\x98" "x", fffd + "x"},                 // a cut sequence is one replacement
      {"\x80\x80", fffd + fffd},                        // each lone trail byte is one
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {fffd, fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto repaired = UnicodeText::repairUTF8(c.text);
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_TRUE(UnicodeText::isValidUTF8(repaired));
    // isValidUTF8 holds exactly when repair leaves the text unchanged, and every repaired text is
    // valid.
    EXPECT_EQ(UnicodeText::isValidUTF8(c.text), repaired == c.text);
  }
}

}  // namespace
}  // namespace torvo
