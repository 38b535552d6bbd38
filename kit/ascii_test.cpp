#include "kit/ascii.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

TEST(AsciiTest, LowerCaseChangesOnlyCapitalLetters) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"HTTPS://Relay.EXAMPLE", "https://relay.example"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"AZaz09", "azaz09"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "Été": UTF-8 bytes stay as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},  // Latin-1 capitals are not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Ascii::lowerCase(c.text), c.lowered);
    EXPECT_TRUE(Ascii::equalsIgnoringCase(c.text, c.lowered));
  }
}

TEST(AsciiTest, EqualsIgnoringCaseComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"https", "HTTPS", true},   {"https", "http", false},  {"http", "https", false},
      {"", "", true},             {"a", "", false},          {"[", "{", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É differ outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(Ascii::equalsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(Ascii::equalsIgnoringCase(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace torvo
