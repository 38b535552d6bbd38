// NtfyClient's health request against scripted HTTP answers on 127.0.0.1.
#include "kit/ntfy_client.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/relay_test_responder.h"

namespace torvo {
namespace {

using test::ScriptedResponder;

// An empty topic is enough here because health builds its URL from the relay alone.
NtfyClient client(const std::string& relay) {
  return NtfyClient(relay, "", std::make_shared<const HttpSession>());
}

TEST(NtfyClientHealth, AnyStatusIsAnAnswerWithItsDateAndRetryAfter) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string answer;
    std::string base;
    NtfyHealth health;
    bool healthy;
  };
  // The cases check that a header name matches in any case ("dAtE"), that a base path stays before
  // /v1/health, that a non-2xx status is still an answer, and that Retry-After is kept as raw text
  // even when it holds a date.
  const std::vector<Case> cases = {
      {ScriptedResponder::http(200, {"dAtE: " + date}, "{\"healthy\":true}"), "",
       {200, date, std::nullopt}, true},
      {ScriptedResponder::http(204), "/base", {204, std::nullopt, std::nullopt}, true},
      {ScriptedResponder::http(429, {"Date: " + date, "Retry-After: 120"}, "{\"http\":429}"),
       "/base", {429, date, "120"}, false},
      {ScriptedResponder::http(503, {"Retry-After: " + date}), "", {503, std::nullopt, date},
       false},
      {ScriptedResponder::http(302, {"Location: ftp://127.0.0.1/x"}), "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, c.answer.find("\r\n\r\n")));
    ScriptedResponder relay({{c.answer}});
    const HttpCancel cancel;
    const auto health = client(relay.url() + c.base).health(5, cancel);
    // Exactly one request line also shows that the 302 case's Location is never requested.
    EXPECT_EQ(relay.requestLines(), std::vector<std::string>{"GET " + c.base + "/v1/health HTTP/1.1"});
    if (c.health.status == 0) {  // a redirect that is not followed fails below HTTP
      ASSERT_FALSE(health);
      EXPECT_EQ(health.error().kind(), TransportError::Kind::failed);
      continue;
    }
    ASSERT_TRUE(health) << health.error().what();
    EXPECT_EQ(*health, c.health);
    EXPECT_EQ(health->healthy(), c.healthy);
  }
}

TEST(NtfyClientHealth, FailuresBelowHttpAreValues) {
  // The responder is destroyed at the end of this block, so its URL leads nowhere and connecting
  // is refused.
  std::string closed;
  {
    ScriptedResponder gone({{ScriptedResponder::http(200)}});
    closed = gone.url();
  }
  const HttpCancel cancel;
  const auto refused = client(closed).health(5, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TransportError::Kind::cannotConnect);

  ScriptedResponder slow({{ScriptedResponder::http(200), 5}});
  // The 1-second limit runs out before the slow scripted answer arrives, giving timedOut rather
  // than an answer.
  const auto late = client(slow.url()).health(1, cancel);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), TransportError::Kind::timedOut);

  ScriptedResponder relay({{ScriptedResponder::http(200)}});
  // Cancelled before the call, so attach refuses the transfer and it fails at once.
  HttpCancel stopped;
  stopped.cancel();
  const auto cancelled = client(relay.url()).health(5, stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), TransportError::Kind::cancelled);
}

}  // namespace
}  // namespace torvo
