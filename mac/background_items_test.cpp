/*
 * Tests parse and path against a dump fixture read from the source tree and against small inline
 * texts. The cases cover choosing the user's sections, no section versus an empty section,
 * filtering by type and disposition, trimming, the first value winning, the item cap, and
 * URL-to-path conversion.
 */
#include "mac/background_items.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvo {
namespace {

std::string fixture() {
  std::ifstream in(std::filesystem::path(TORVO_SOURCE_DIR) / "tests/fixtures/setup/dumpbtm.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LoginItem item(std::string name, std::optional<std::string> path,
               std::optional<std::string> bundleID = std::nullopt,
               std::optional<std::string> parentID = std::nullopt) {
  // The fields go in aggregate order: name, path, bundleID, parentID.
  return {std::move(name), std::move(path), std::move(bundleID), std::move(parentID)};
}

TEST(BackgroundItemsTest, ParsesTheUsersEnabledAppsAndLoginItems) {
  const auto items = BackgroundItems::parse(fixture(), 501);
  ASSERT_TRUE(items);
  const std::vector<LoginItem> expected = {
      item("Foo", "/Applications/Foo.app", "com.example.foo"),
      item("Bar Baz", "/Applications/Bar Baz.app", std::nullopt, "com.example.parent"),
      item("?", std::nullopt),  // an empty name and no URL
      item("?", std::nullopt),  // from the second section of the same user
  };
  EXPECT_EQ(*items, expected);

  const auto root = BackgroundItems::parse(fixture(), 0);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, std::vector<LoginItem>{item("RootThing", "/Applications/RootThing.app")});
}

TEST(BackgroundItemsTest, NoSectionIsNoListAndAnEmptySectionIsAnEmptyList) {
  // The fixture has no section for uid 502, so the answer is nothing rather than an empty list.
  EXPECT_EQ(BackgroundItems::parse(fixture(), 502), std::nullopt);
  EXPECT_EQ(BackgroundItems::parse("", 501), std::nullopt);
  // An enabled app in another user's section still gives nothing for 501, because only a matching
  // section counts as seen.
  EXPECT_EQ(BackgroundItems::parse("Records for UID 0 : x\n#1:\nType: app\nDisposition: [enabled]\n", 501),
            std::nullopt);
  // A matching section with no records gives an empty list.
  EXPECT_EQ(BackgroundItems::parse("Records for UID 501 : x\n", 501), std::vector<LoginItem>{});
  // Neither line yields a user id, so even uid 0 finds no section.
  EXPECT_EQ(BackgroundItems::parse("Records for UID:\nRecords for UID abc: x\n", 0), std::nullopt);
}

TEST(BackgroundItemsTest, TypesAndDispositions) {
  struct Case {
    std::string type;
    std::string disposition;
    bool listed;
  };
  // Matching lowers both texts first, so "App(0x2)" and "[Enabled]" pass. Only the exact "app"
  // prefix forms and "login item" are listed, and "enabled" must be its own word.
  const Case cases[] = {
      {"app (0x2)", "[enabled, allowed, visible, notified] (0xb)", true},
      {"App(0x2)", "[Enabled]", true},
      {"app", "enabled", true},
      {"login item (0x4)", "[enabled]", true},
      {"application", "[enabled]", false},
      {"legacy app (0x1)", "[enabled]", false},
      {"agent (0x8)", "[enabled, allowed]", false},
      {"daemon (0x10)", "[enabled]", false},
      {"app (0x2)", "[disabled, allowed] (0x2)", false},
      {"app (0x2)", "[notenabled]", false},
      {"app (0x2)", "", false},
  };
  for (const auto& c : cases) {
    const auto text = "Records for UID 501: x\n#1:\nName: N\nType: " + c.type +
                      "\nDisposition: " + c.disposition + "\n";
    const auto items = BackgroundItems::parse(text, 501);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), c.listed ? 1u : 0u) << c.type << " / " << c.disposition;
  }
  // A record without a Type is never listed, even when it is enabled.
  EXPECT_EQ(BackgroundItems::parse("Records for UID 501: x\n#1:\nName: N\nDisposition: [enabled]\n", 501),
            std::vector<LoginItem>{})
      << "no Type";
}

TEST(BackgroundItemsTest, FieldsAreTrimmedAndTheFirstValueWins) {
  // Leading spaces, tabs and CR endings are trimmed. The second Name loses to the first, and the
  // host and trailing "//" drop out of the path. "(null)" leaves no bundle id, the colon-less line
  // is skipped, and "#8:" ends the record.
  const std::string text =
      "  Records for UID 501 : x\r\n"
      "\t#7:\r\n"
      "   Name :  Mail Helper  \r\n"
      "Type: app\r\n"
      "Disposition: [enabled]\r\n"
      "Name: Other\r\n"
      "URL: file://localhost/Applications/Mail%20Helper.app//\r\n"
      "Bundle Identifier: (null)\r\n"
      "not a field\r\n"
      "#8:\r\n";
  EXPECT_EQ(BackgroundItems::parse(text, 501),
            std::vector<LoginItem>{item("Mail Helper", "/Applications/Mail Helper.app")});
}

TEST(BackgroundItemsTest, AtMostMaxItems) {
  std::string text = "Records for UID 501: x\n";
  // 201 records, N0 to N200. Only the first 200 are kept, so the last one is N199.
  for (int i = 0; i < 201; ++i) {
    text += "#" + std::to_string(i) + ":\nType: app\nDisposition: [enabled]\nName: N" +
            std::to_string(i) + "\n";
  }
  const auto items = BackgroundItems::parse(text, 501);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), BackgroundItems::maxItems);
  EXPECT_EQ(items->back().name, "N199");
}

TEST(BackgroundItemsTest, PathFromURL) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///Applications/Foo.app/", "/Applications/Foo.app"},
      {"file:///Applications/Bar%20Baz.app", "/Applications/Bar Baz.app"},
      {"file:///", "/"},
      {"file://", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///with space", std::nullopt},
      {"http://example.com/x", std::nullopt},
      {"/Applications/Foo.app", std::nullopt},
      {"FILE:///x", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(BackgroundItems::path(url), path) << url;
}

}  // namespace
}  // namespace torvo
