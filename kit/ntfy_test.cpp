/*
 * Tests how Ntfy builds relay URLs, reads single event lines and whole bodies, and writes events;
 * also NtfySince's values and the refusals NtfyClient raises. Most tests walk a table of cases in
 * a loop, and SCOPED_TRACE names each row so a failure points at it. The parse tests feed text
 * straight to Ntfy::parse and Ntfy::parseLines. The refusal test runs a real NtfyClient and
 * HttpSession against a scripted responder with one answer per request.
 */
#include "kit/ntfy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "kit/ntfy_client.h"
#include "kit/unicode_text.h"
#include "tests/relay_test_responder.h"

namespace torvo {
namespace {

TEST(NtfyURLs, AppendTopicAndQueriesToTheRelay) {
  struct Case {
    std::string relay;
    std::string topic;
    std::optional<NtfySince> since;
    std::string topicURL, pollURL, streamURL;
  };
  const std::vector<Case> cases = {
      {"https://ntfy.example", "t", NtfySince::unix(500), "https://ntfy.example/t",
       "https://ntfy.example/t/json?poll=1&since=500", "https://ntfy.example/t/json?since=500"},
      {"https://ntfy.example/", "t", NtfySince::all(), "https://ntfy.example/t",
       "https://ntfy.example/t/json?poll=1&since=all", "https://ntfy.example/t/json?since=all"},
      {"http://10.0.0.2:8080/relay/base", "mac-1", NtfySince::id("AbC123xyz789"),
       "http://10.0.0.2:8080/relay/base/mac-1",
       "http://10.0.0.2:8080/relay/base/mac-1/json?poll=1&since=AbC123xyz789",
       "http://10.0.0.2:8080/relay/base/mac-1/json?since=AbC123xyz789"},
      {"http://h/base/", "a b/c", std::nullopt, "http://h/base/a%20b%2Fc", "",
       "http://h/base/a%20b%2Fc/json"},
      {"http://h/x?q=1#f", "t", NtfySince::id("a&b=c d"), "http://h/x/t",
       "http://h/x/t/json?poll=1&since=a%26b%3Dc%20d", "http://h/x/t/json?since=a%26b%3Dc%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay + " " + c.topic);
    EXPECT_EQ(Ntfy::topicURL(c.relay, c.topic), c.topicURL);
    // pollURL needs a starting point, so a row without one checks only the topic URL and a stream
    // URL that has no query at all.
    if (c.since) {
      EXPECT_EQ(Ntfy::pollURL(c.relay, c.topic, *c.since), c.pollURL);
    }
    EXPECT_EQ(Ntfy::streamURL(c.relay, c.topic, c.since), c.streamURL);
  }
}

TEST(NtfyParse, ReadsOneEventLine) {
  struct Case {
    std::string line;
    std::optional<NtfyEvent> event;
  };
  const NtfyEvent full{"e1", 1700000000, "message", "t", "hello"};
  const NtfyEvent bare{"e2", 5, "keepalive", std::nullopt, std::nullopt};
  // Surrounding white space, including no-break, ideographic and em spaces, is trimmed. Unknown
  // members are skipped and a null topic reads as absent. The id, time and event keys must be
  // present with the right types. An id of 256 characters is kept but one of 257 is not, and a
  // time beyond the 64-bit range is refused.
  const std::vector<Case> cases = {
      {R"({"id":"e1","time":1700000000,"event":"message","topic":"t","message":"hello"})", full},
      {" \t\u00A0\u3000" R"({"id":"e1","time":1700000000,"event":"message","topic":"t","message":"hello","extra":[1]})"
       "\u2003 \t",
       full},
      {R"({"id":"e2","time":5,"event":"keepalive","topic":null})", bare},
      {R"({"id":"e2","event":"message"})", std::nullopt},                // no time
      {R"({"time":5,"event":"message"})", std::nullopt},                 // no id
      {R"({"id":"e2","time":5})", std::nullopt},                         // no event
      {R"({"id":"e2","time":"5","event":"message"})", std::nullopt},     // time as text
      {R"({"id":"e2","time":5.5,"event":"message"})", std::nullopt},     // time not whole
      {R"({"id":7,"time":5,"event":"message"})", std::nullopt},          // id as number
      {R"({"id":")" + std::string(257, 'i') + R"(","time":5,"event":"message"})", std::nullopt},
      {R"({"id":")" + std::string(256, 'i') + R"(","time":5,"event":"keepalive"})",
       NtfyEvent{std::string(256, 'i'), 5, "keepalive", std::nullopt, std::nullopt}},
      {R"({"id":"e2","time":5,"event":"message","message":3})", std::nullopt},
      {R"({"id":"e2","time":18446744073709551615,"event":"message"})", std::nullopt},
      {R"(["id","time","event"])", std::nullopt},
      {"garbage", std::nullopt},
      {"   \t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Ntfy::parse(c.line), c.event);
  }
}

// A line nested deeper than maxNesting is dropped whole, whatever else it holds; up to the
// limit, members of any shape are read past.
TEST(NtfyParse, DropsLinesNestedTooDeep) {
  // Builds `levels` nested empty arrays, so arrays(2) is "[[]]", two levels deep.
  const auto arrays = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // Builds `levels` nested objects, so objects(3) is {"a":{"a":{}}}: two prefixes, then "{}", then
  // two closing braces.
  const auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
    return text + "{}" + std::string(levels - 1, '}');
  };
  // The event object is the first level; its member adds the levels of `extra`.
  const auto eventWith = [](const std::string& extra) {
    return R"({"id":"e1","extra":)" + extra + R"(,"time":1,"event":"message","message":"m"})";
  };
  struct Case {
    std::string name;
    std::string line;
    bool kept;
  };
  // With the event object as the first level, arrays(maxNesting - 1) reaches exactly maxNesting.
  // In the mixed rows the outer "[" adds one level, so objects(maxNesting - 2) reaches the limit
  // and objects(maxNesting - 1) goes one past it.
  const std::vector<Case> cases = {
      {"arrays up to the limit", eventWith(arrays(Ntfy::maxNesting - 1)), true},
      {"arrays one level past it", eventWith(arrays(Ntfy::maxNesting)), false},
      {"objects up to the limit", eventWith(objects(Ntfy::maxNesting - 1)), true},
      {"objects one level past it", eventWith(objects(Ntfy::maxNesting)), false},
      {"both up to the limit",
       eventWith("[" + arrays(1) + "," + objects(Ntfy::maxNesting - 2) + "]"), true},
      {"both one level past it", eventWith("[" + arrays(1) + "," + objects(Ntfy::maxNesting - 1) + "]"),
       false},
      {"a flood of brackets", eventWith(arrays(100'000)), false},
      {"a flood of brackets alone", std::string(100'000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = Ntfy::parse(c.line);
    EXPECT_EQ(event.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(event, (NtfyEvent{"e1", 1, "message", std::nullopt, "m"}));
    }
  }
}

TEST(NtfyParse, BodiesKeepTheGoodLinesInOrder) {
  const std::string a = R"({"id":"a","time":1,"event":"message","message":"one"})";
  const std::string b = R"({"id":"b","time":2,"event":"message","message":"two"})";
  const std::string open = R"({"id":"o","time":1,"event":"open"})";
  const std::string keepalive = R"({"id":"k","time":3,"event":"keepalive"})";
  // Each of these breaks must split lines: LF, CR, CRLF, VT, FF, NEL, LS and PS, plus runs of
  // blank lines.
  const std::vector<std::string> breaks = {"\n",     "\r",           "\r\n",        "\v",
                                           "\f",     "\u0085",       "\u2028",      "\u2029",
                                           "\n\n\n", "\r\n\r\n\r\n"};
  for (const auto& lineBreak : breaks) {
    SCOPED_TRACE(testing::PrintToString(lineBreak));
    // The body mixes blank lines, a line that is not JSON and a line of only spaces among four
    // good lines. Open and keepalive events are kept along with messages, so parseLines does not
    // filter by event kind.
    const auto body = open + lineBreak + lineBreak + "{not json" + lineBreak + a + lineBreak +
                      "  " + lineBreak + b + lineBreak + keepalive;
    const auto events = Ntfy::parseLines(body);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].id, "o");
    EXPECT_EQ(events[1].message, "one");
    EXPECT_EQ(events[2].message, "two");
    EXPECT_EQ(events[3].id, "k");
  }
  EXPECT_TRUE(Ntfy::parseLines("").empty());
  // A body made only of line breaks yields no events.
  EXPECT_TRUE(Ntfy::parseLines("\r\n\n").empty());
}

TEST(NtfyParse, InvalidUTF8IsRepairedBeforeReading) {
  // A stray byte and a truncated three-byte sequence each become one U+FFFD (EF BF BD), while
  // valid two- and four-byte sequences pass through unchanged.
  EXPECT_EQ(UnicodeText::repairUTF8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(UnicodeText::repairUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // parse receives the repaired text, so the bad byte in the message arrives as the replacement
  // character.
  const auto event = Ntfy::parse(
      UnicodeText::repairUTF8("{\"id\":\"a\",\"time\":1,\"event\":\"message\",\"message\":\"x\xFF\"}"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, "x\xEF\xBF\xBD");
}

TEST(NtfyEvent, WritesOptionalKeysOnlyWhenPresent) {
  const NtfyEvent bare{"a", 1, "open", std::nullopt, std::nullopt};
  // A missing topic and message are left out entirely, not written as null.
  EXPECT_EQ(bare.toJSON().dump(), R"({"event":"open","id":"a","time":1})");
  const NtfyEvent full{"b", 2, "message", "t", "m"};
  // A full event survives a round trip through toJSON and parse.
  EXPECT_EQ(Ntfy::parse(full.toJSON().dump()), full);
  EXPECT_TRUE(full.isMessage());
  EXPECT_FALSE(bare.isMessage());
}

TEST(NtfySince, SendsDigitsIdAllOrNone) {
  // A negative time is written with its minus sign.
  EXPECT_EQ(NtfySince::unix(-3).value(), "-3");
  EXPECT_EQ(NtfySince::unix(1700000000).value(), "1700000000");
  EXPECT_EQ(NtfySince::id("xYz").value(), "xYz");
  EXPECT_EQ(NtfySince::all().value(), "all");
  EXPECT_EQ(NtfySince::none().value(), "none");
  // Equality compares the variant's alternative, so id "5" and unix 5 differ even though both
  // values read "5".
  EXPECT_NE(NtfySince::all(), NtfySince::none());
  EXPECT_NE(NtfySince::id("5"), NtfySince::unix(5));
}

// A refusal carries the relay's Retry-After as received, whichever request it answered.
TEST(NtfyClientRefusal, CarriesTheRetryAfterOfTheAnswer) {
  struct Case {
    int status;
    std::vector<std::string> headers;
    std::optional<std::string> retryAfter;
  };
  // The header name matches in any case, and the space after the colon is dropped. An HTTP date is
  // passed on as text, a missing header gives nullopt, and 503 is a refusal as well as 429.
  const std::vector<Case> cases = {
      {429, {"Retry-After: 120"}, "120"},
      {429, {"retry-after:  Sun, 06 Nov 1994 08:49:37 GMT"}, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {429, {}, std::nullopt},
      {503, {"Retry-After: 5"}, "5"},
  };
  // Every answer in the table is tried against each of the three request kinds.
  const std::vector<std::pair<std::string, std::function<void(const NtfyClient&)>>> requests = {
      {"publish", [](const NtfyClient& client) { HttpCancel cancel; client.publish("x", cancel); }},
      {"poll", [](const NtfyClient& client) { HttpCancel cancel; client.poll(NtfySince::all(), cancel); }},
      {"stream",
       [](const NtfyClient& client) {
         HttpCancel cancel;
         // The stream's event callback discards whatever arrives; only the refusal matters here.
         client.stream(std::nullopt, cancel, [](NtfyEvent) {});
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, request] : requests) {
      SCOPED_TRACE(std::to_string(c.status) + " to " + name);
      // One scripted answer per client, with the given status and headers and the body "{}".
      test::ScriptedResponder responder({{test::ScriptedResponder::http(c.status, c.headers, "{}")}});
      const NtfyClient client(responder.url(), "topic", std::make_shared<const HttpSession>());
      // Only NtfyError is caught, so any other exception type escapes and gtest reports the test
      // as failed.
      try {
        request(client);
        ADD_FAILURE() << "the request succeeded";
      } catch (const NtfyError& error) {
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.retryAfter, c.retryAfter);
      }
    }
  }
}

}  // namespace
}  // namespace torvo
