/*
 * Checks that parsed hosts and schemes compare without regard to case. Also checks that the three
 * percent decoders and the encoder each keep their own rules, and that every encoding decodes back
 * to the original bytes.
 */
#include "kit/url.h"

#include <gtest/gtest.h>

#include <optional>

namespace torvo {
namespace {

TEST(UrlTest, HostNameAndSchemeCompareWithoutCase) {
  struct Case {
    std::string text;
    std::string hostName;
    bool https;
  };
  // In the IPv6 case the brackets are stripped and the port after them removed; the mailto URL has
  // no authority, so its host name is empty.
  const Case cases[] = {
      {"https://Relay.EXAMPLE:8443/x", "relay.example", true},
      {"HTTPS://[FD00::5]:8443", "fd00::5", true},
      {"http://127.0.0.1:8080", "127.0.0.1", false},
      {"https://h%C3%A9/", "h%c3%a9", true},  // escapes stay as written, in lower case
      {"mailto:someone@example.org", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->hostName(), c.hostName);
    EXPECT_EQ(url->hasScheme("https"), c.https);
  }
}

// What each decoder makes of a text: nothing means refused.
TEST(PercentEncodingTest, DecodersKeepTheirOwnAcceptanceRules) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // decode: escapes complete, the result UTF-8
    std::optional<std::string> bytes;    // decodeBytes: escapes complete, any bytes
    std::string form;                    // decodeForm: "+" a space, bad escapes kept
  };
  const std::string nul(1, '\0');
  // A '%' that does not start a complete escape refuses the text in decode and decodeBytes, while
  // decodeForm keeps it. In "%%41" the first '%' is followed by '%' and stays, then "%41" becomes
  // 'A'.
  const Case cases[] = {
      {"", "", "", ""},
      {"plain-text_1.2~", "plain-text_1.2~", "plain-text_1.2~", "plain-text_1.2~"},
      {"a%20b", "a b", "a b", "a b"},
      {"a+b", "a+b", "a+b", "a b"},
      {"%2B%2b", "++", "++", "++"},  // an escaped "+" stays a plus, in either case of digit
      {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"%FF", std::nullopt, "\xFF", "\xFF"},    // not UTF-8
      {"%C3", std::nullopt, "\xC3", "\xC3"},    // a sequence cut short
      {"a%00b", "a" + nul + "b", "a" + nul + "b", "a" + nul + "b"},
      {"%", std::nullopt, std::nullopt, "%"},
      {"%4", std::nullopt, std::nullopt, "%4"},
      {"x%4", std::nullopt, std::nullopt, "x%4"},
      {"%GG", std::nullopt, std::nullopt, "%GG"},
      {"%4G%41", std::nullopt, std::nullopt, "%4GA"},
      {"100%", std::nullopt, std::nullopt, "100%"},
      {"%%41", std::nullopt, std::nullopt, "%A"},
      {"%252F", "%2F", "%2F", "%2F"},  // decoded once only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentEncoding::decode(c.text), c.decoded);
    EXPECT_EQ(PercentEncoding::decodeBytes(c.text), c.bytes);
    EXPECT_EQ(PercentEncoding::decodeForm(c.text), c.form);
  }
}

// Non-ASCII and control bytes are escaped byte by byte, and `alsoAllowed` can keep characters such
// as '/', '?' or '+' literal.
TEST(PercentEncodingTest, EncodeKeepsUnreservedAndAllowedBytes) {
  struct Case {
    std::string text;
    std::string alsoAllowed;
    std::string encoded;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d", "", "a%20b%2Fc%3Fd"},
      {"a b/c?d", "/?", "a%20b/c?d"},
      {"caf\xC3\xA9", "", "caf%C3%A9"},
      {std::string("\0\x7F\xFF", 3), "", "%00%7F%FF"},
      {"100%+", "", "100%25%2B"},
      {"100%+", "+", "100%25+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " | " + c.alsoAllowed);
    const auto encoded = PercentEncoding::encode(c.text, c.alsoAllowed);
    EXPECT_EQ(encoded, c.encoded);
    // No case lists '%' in alsoAllowed, so every '%' in the output starts an escape and
    // decodeBytes restores the input.
    EXPECT_EQ(PercentEncoding::decodeBytes(encoded), c.text);
  }
}

}  // namespace
}  // namespace torvo
