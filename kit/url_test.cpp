#include "kit/url.h"

#include <gtest/gtest.h>

namespace torvo {
namespace {

TEST(UrlTest, HostNameAndSchemeCompareWithoutCase) {
  struct Case {
    std::string text;
    std::string hostName;
    bool https;
  };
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

}  // namespace
}  // namespace torvo
