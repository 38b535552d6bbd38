// NtfyRelay and NtfyClient against scripted HTTP answers on 127.0.0.1.
#include "agent/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "agent/relay_pace.h"
#include "relay_server/relay_server.h"
#include "tests/relay_test_responder.h"
#include "tests/run_awaitable.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

using namespace std::chrono_literals;
using test::ScriptedResponder;

using test::runAwaitable;

// Fractional seconds of a steady-clock span, for the timing bounds below.
double seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

constexpr std::int64_t rfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Each case sets how long waitForPath may wait and which check first finds a path. A path found at
// once returns true within 0.2 s; found on the third check, true after at least 0.4 s; never
// found, false once the deadline passes, and false at once for a deadline of zero or in the past.
TEST(NetworkPath, WaitEndsWhenThePathComesUpOrAtTheDeadline) {
  struct Case {
    double wait;
    int usableFromCheck;  // the first check (0-based) that finds a usable path
    bool answer;
    double minSeconds, maxSeconds;
  };
  const std::vector<Case> cases = {
      {5, 0, true, 0, 0.2},       {5, 2, true, 0.4, 1.2},  {0.6, 1000, false, 0.55, 1.2},
      {0, 1000, false, 0, 0.2},   {-3, 1000, false, 0, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wait << " " << c.usableFromCheck);
    int checks = 0;
    const auto started = std::chrono::steady_clock::now();
    // The deadline is an absolute time on systemNow's clock; the check counts its own calls.
    const bool usable = runAwaitable(NtfyRelay::waitForPath(
        NtfyRelay::systemNow() + c.wait, NtfyRelay::systemNow,
        [&] { return checks++ >= c.usableFromCheck; }));
    const double took = seconds(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(usable, c.answer);
    EXPECT_GE(took, c.minSeconds);
    EXPECT_LT(took, c.maxSeconds);
  }
}

class NtfyRelayTest : public testing::Test {
 protected:
  // Every relay under test sits at the responder's "/base" path with topic "mac-topic", which is
  // why the request lines read "/base/mac-topic".
  NtfyRelay relay(const ScriptedResponder& responder, NtfyRelay::Environment environment) {
    return NtfyRelay(responder.url() + "/base", "mac-topic", workers_, std::move(environment));
  }

  // The clock stands still at `now`, so a health check's skew depends only on `now` and the
  // answer's Date; the path is always usable.
  static NtfyRelay::Environment fixedClock(double now) {
    return {.now = [now] { return now; }, .pathUsable = [] { return true; }, .attemptSpacing = 0.1};
  }

  // Real time, so retry spacing and deadlines actually elapse; passing `network` as false makes
  // every path check fail.
  static NtfyRelay::Environment realClock(double attemptSpacing, bool network = true) {
    return {.now = NtfyRelay::systemNow,
            .pathUsable = [network] { return network; },
            .attemptSpacing = attemptSpacing};
  }

  WorkerPool workers_{2};
};

TEST_F(NtfyRelayTest, PublishPostsTheTextAndReadsTheEventId) {
  const auto answer = ScriptedResponder::http(
      200, {}, R"({"id":"abc","time":1,"event":"message","topic":"mac-topic","message":"x"})");
  ScriptedResponder responder({{answer}, {ScriptedResponder::http(200)}});
  auto transport = relay(responder, fixedClock(NtfyRelay::systemNow()));
  HttpCancel cancel;
  EXPECT_EQ(transport.client().publish("hello", cancel), "abc");
  EXPECT_EQ(transport.client().publish("hello", cancel), std::nullopt);  // empty 200 body
  // The transport's publish reports success by value. The last request shows the body is sent byte
  // for byte after the headers, labelled as UTF-8 text.
  EXPECT_TRUE(runAwaitable(transport.publish("through the transport \xE2\x9C\x93")));
  EXPECT_EQ(responder.requestLines(),
            std::vector<std::string>(3, "POST /base/mac-topic HTTP/1.1"));
  const auto request = responder.lastRequest();
  EXPECT_NE(request.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos)
      << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\nthrough the transport \xE2\x9C\x93")) << request;
}

TEST_F(NtfyRelayTest, ErrorStatusesBecomeHttpFailures) {
  // A 301 without a Location counts as an error too. Each status reaches the caller unchanged as
  // RelayFailure::http, from publish and from poll alike.
  for (const int status : {429, 500, 301, 404}) {
    SCOPED_TRACE(status);
    ScriptedResponder responder({{ScriptedResponder::http(status, {}, "refused")}});
    auto transport = relay(responder, fixedClock(NtfyRelay::systemNow()));
    const auto published = runAwaitable(transport.publish("x"));
    ASSERT_FALSE(published) << "publish succeeded";
    EXPECT_EQ(published.error(), RelayFailure::http(status));
    const auto polled = runAwaitable(transport.poll(NtfySince::all()));
    ASSERT_FALSE(polled) << "poll succeeded";
    EXPECT_EQ(polled.error().status, status);
  }
}

// A relay that moved (to https, to a new base path) answers with a redirect: it is followed,
// and a publish stays a POST with its body whatever the redirect's status.
TEST_F(NtfyRelayTest, RedirectsAreFollowedAndAPublishStaysAPost) {
  const std::string event =
      R"({"id":"e1","time":1,"event":"message","topic":"mac-topic","message":"x"})";
  // 303 is included because by common convention it turns a POST into a GET; here the body must
  // still reach the target unchanged.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    ScriptedResponder target({{ScriptedResponder::http(200, {}, event)}});
    ScriptedResponder moved(
        {{ScriptedResponder::http(status, {"Location: " + target.url() + "/new/mac-topic"})}});
    auto transport = relay(moved, fixedClock(NtfyRelay::systemNow()));
    HttpCancel cancel;
    EXPECT_EQ(transport.client().publish("hello", cancel), "e1");
    EXPECT_EQ(moved.requestLines(), std::vector<std::string>{"POST /base/mac-topic HTTP/1.1"});
    EXPECT_EQ(target.requestLines(), std::vector<std::string>{"POST /new/mac-topic HTTP/1.1"});
    EXPECT_TRUE(target.lastRequest().ends_with("\r\n\r\nhello")) << target.lastRequest();
  }
  // Polls and health checks follow as well.
  ScriptedResponder target({{ScriptedResponder::http(200, {}, event + "\n")}});
  // The Location path differs from the poll's, yet the target receives both the poll and the
  // health request, so each request kind follows redirects.
  ScriptedResponder moved({{ScriptedResponder::http(301, {"Location: " + target.url() + "/x"})}});
  auto transport = relay(moved, fixedClock(NtfyRelay::systemNow()));
  EXPECT_EQ(runAwaitable(transport.poll(NtfySince::all())).value().size(), 1u);
  EXPECT_TRUE(runAwaitable(transport.health(0)).reachable);
  EXPECT_EQ(target.requests(), 2);
}

// Redirects lead only to http and https, and only a few in a row.
TEST_F(NtfyRelayTest, RedirectsElsewhereOrWithoutEndFail) {
  struct Case {
    std::string location;
    int requests;  // that reach the relay
  };
  // A scheme other than http or https stops after the first answer. A Location naming the same
  // path loops: the first request plus five followed redirects make six, and then the publish
  // fails as a network failure rather than as an HTTP 308.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/mac-topic", 1},
      {"file:///etc/hostname", 1},
      {"/base/mac-topic", 6},  // itself, again and again: the first and five redirects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    ScriptedResponder responder({{ScriptedResponder::http(308, {"Location: " + c.location})}});
    auto transport = relay(responder, fixedClock(NtfyRelay::systemNow()));
    const auto published = runAwaitable(transport.publish("x"));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), RelayFailure::network(TransportError::Kind::failed));
    EXPECT_EQ(responder.requests(), c.requests);
  }
}

TEST_F(NtfyRelayTest, PollKeepsOnlyMessagesInOrder) {
  // Of these lines only m1 and m2 are messages with a time. The open and keepalive events, the
  // blank and non-JSON lines and m3 (no time) are dropped, while CRLF endings and leading spaces
  // or tabs are accepted.
  const std::string body =
      "{\"id\":\"o\",\"time\":1,\"event\":\"open\"}\r\n"
      "\r\n"
      "this is not json\r\n"
      "{\"id\":\"m1\",\"time\":2,\"event\":\"message\",\"message\":\"first\"}\r\n"
      "\t {\"id\":\"m2\",\"time\":3,\"event\":\"message\",\"message\":\"second \xFF\"}\r\n"
      "{\"id\":\"m3\",\"event\":\"message\",\"message\":\"no time\"}\r\n"
      "{\"id\":\"k\",\"time\":4,\"event\":\"keepalive\"}\r\n";
  ScriptedResponder responder({{ScriptedResponder::http(200, {}, body)}});
  auto transport = relay(responder, fixedClock(NtfyRelay::systemNow()));
  const auto events = runAwaitable(transport.poll(NtfySince::unix(500))).value();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "m1");
  // An invalid UTF-8 byte is replaced in the message rather than causing the event to be dropped.
  EXPECT_EQ(events[1].message, "second \xEF\xBF\xBD");
  // NtfySince::unix(500) becomes since=500 alongside poll=1 on the topic's json path.
  EXPECT_EQ(responder.requestLines(),
            std::vector<std::string>{"GET /base/mac-topic/json?poll=1&since=500 HTTP/1.1"});
}

TEST_F(NtfyRelayTest, OversizedAnswersFailTheRequest) {
  const std::string line = R"({"id":"m","time":2,"event":"message","message":"x"})" "\n";
  std::string body;
  while (body.size() <= HttpSession::maxBody) body += line;
  ScriptedResponder responder({{ScriptedResponder::http(200, {}, body)}});
  auto transport = relay(responder, fixedClock(NtfyRelay::systemNow()));
  const auto polled = runAwaitable(transport.poll(NtfySince::all()));
  ASSERT_FALSE(polled) << "an answer over the cap was accepted";
  EXPECT_EQ(polled.error(), RelayFailure::network(TransportError::Kind::tooLarge));
}

TEST_F(NtfyRelayTest, HealthMeasuresTheSkewFromTheDate) {
  struct Case {
    std::string answer;
    double now;
    RelayHealth health;
  };
  const auto dated = [](int status, const std::string& date) {
    // The header name's mixed case checks that Date is matched without regard to case.
    return ScriptedResponder::http(status, {"dAtE: " + date}, "{\"healthy\":true}");
  };
  const std::string rfcDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  const auto relayTime = static_cast<double>(rfcExample);
  // Skew is the relay's Date less the local clock, rounded half away from zero: a local time 29.5
  // s behind gives 30, 29.5 s ahead gives -30, and 29.4 s behind gives 29. A 204 counts as
  // reachable too. A missing Date or the older weekday-name form gives no skew, and 503 and 429
  // are unreachable.
  const std::vector<Case> cases = {
      {dated(200, rfcDate), relayTime - 30, {true, 30}},
      {dated(200, rfcDate), relayTime + 12, {true, -12}},
      {dated(200, rfcDate), relayTime - 29.5, {true, 30}},   // halves away from zero
      {dated(200, rfcDate), relayTime + 29.5, {true, -30}},
      {dated(200, rfcDate), relayTime - 29.4, {true, 29}},
      {dated(204, rfcDate), relayTime, {true, 0}},
      {ScriptedResponder::http(200), relayTime, {true, std::nullopt}},
      {dated(200, "Sunday, 06-Nov-94 08:49:37 GMT"), relayTime, {true, std::nullopt}},
      {dated(503, rfcDate), relayTime, {false, std::nullopt}},
      {dated(429, rfcDate), relayTime, {false, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, c.answer.find("\r\n\r\n")));
    ScriptedResponder responder({{c.answer}});
    auto transport = relay(responder, fixedClock(c.now));
    EXPECT_EQ(runAwaitable(transport.health(0)), c.health);
    EXPECT_EQ(responder.requestLines(), std::vector<std::string>{"GET /base/v1/health HTTP/1.1"});
  }
}

TEST_F(NtfyRelayTest, HealthRetriesUntilTheDeadline) {
  ScriptedResponder failing({{ScriptedResponder::http(503)}});
  auto transport = relay(failing, realClock(0.2));
  const auto started = std::chrono::steady_clock::now();
  // The single scripted 503 answers every try, so health keeps asking about 0.2 s apart until the
  // 1 s deadline. It then returns a default RelayHealth: unreachable, with no skew.
  EXPECT_EQ(runAwaitable(transport.health(1.0)), RelayHealth{});
  const double took = seconds(std::chrono::steady_clock::now() - started);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 2.5);
  EXPECT_GE(failing.requests(), 3);
  EXPECT_LE(failing.requests(), 7);

  ScriptedResponder recovering({{ScriptedResponder::http(503)},
                                {ScriptedResponder::http(503)},
                                {ScriptedResponder::http(200)}});
  auto second = relay(recovering, realClock(0.1));
  // Two 503s, then a 200: the third try succeeds well before the 5 s deadline, and no fourth
  // request is made.
  EXPECT_TRUE(runAwaitable(second.health(5)).reachable);
  EXPECT_EQ(recovering.requests(), 3);
}

TEST_F(NtfyRelayTest, WithoutNetworkHealthWaitsForThePathThenTriesOnce) {
  for (const int status : {503, 200}) {
    SCOPED_TRACE(status);
    ScriptedResponder responder({{ScriptedResponder::http(status)}});
    auto transport = relay(responder, realClock(0.1, false));
    const auto started = std::chrono::steady_clock::now();
    // With no path, the whole 0.6 s deadline is spent waiting. Then exactly one request goes out,
    // and its status alone decides reachability.
    const auto health = runAwaitable(transport.health(0.6));
    const double took = seconds(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(health.reachable, status == 200);
    EXPECT_EQ(responder.requests(), 1);
    EXPECT_GE(took, 0.55);
    EXPECT_LT(took, 1.5);
  }
}

// A transport given no path check takes the path as usable: health asks the relay at once and
// keeps trying until it answers, as for a relay on loopback.
TEST_F(NtfyRelayTest, WithoutAPathCheckHealthAsksAtOnce) {
  ScriptedResponder recovering({{ScriptedResponder::http(503)}, {ScriptedResponder::http(200)}});
  // The Environment leaves pathUsable unset; the 503 is retried, and the 200 arrives long before
  // the 20 s deadline.
  NtfyRelay transport(recovering.url(), "t", workers_,
                      {.now = NtfyRelay::systemNow, .attemptSpacing = 0.1});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(runAwaitable(transport.health(20)).reachable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(recovering.requests(), 2);
}

TEST_F(NtfyRelayTest, HealthOfAnUnreachableRelayMakesOneAttemptWithoutWait) {
  std::string url;
  {
    ScriptedResponder gone({{ScriptedResponder::http(200)}});
    // The responder is destroyed at the end of the block, so the URL names a port with nothing
    // listening.
    url = gone.url();
  }
  NtfyRelay transport(url, "t", workers_, fixedClock(100));
  // With a deadline of 0, one failed connection gives the default RelayHealth.
  EXPECT_EQ(runAwaitable(transport.health(0)), RelayHealth{});
}

// A relay that answers 429 hears nothing more from a paced transport until the wait is over,
// whichever request the 429 answered: publishes and polls fail at once with a 429 of their own
// and health says unreachable, all without a request; after the wait a request goes out again.
TEST_F(NtfyRelayTest, AfterA429NothingReachesTheRelayUntilTheWaitEnds) {
  constexpr std::int64_t start = 1'700'000'000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string name;
    std::string refused;  // the request the relay answers 429
    std::vector<std::string> headers;
    std::int64_t wait;
  };
  // The health case's Retry-After date lies 300 s after `start`, matching its expected wait; the
  // poll case has no Retry-After and gets firstBackoff.
  const std::vector<Case> cases = {
      {"a publish, Retry-After in seconds", "publish", {"Retry-After: 120"}, 120},
      {"a poll, without Retry-After", "poll", {}, 30},
      {"a health request, Retry-After as a date", "health",
       {"Retry-After: Tue, 14 Nov 2023 22:18:20 GMT"}, 300},
  };
  const std::string event = R"({"id":"e1","time":1,"event":"message","message":"x"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 429 answers whichever request goes first; the 200 with one event serves the poll after
    // the wait.
    ScriptedResponder responder({{ScriptedResponder::http(429, c.headers, "{\"http\":429}")},
                                 {ScriptedResponder::http(200, {}, event + "\n")}});
    test::RecordingLog log;
    std::atomic<std::int64_t> now{start};
    RelayPace pace(log, [&now] { return now.load(); }, Calendar{"UTC"});
    // The transport's own clock is frozen at start and only the pace's clock moves below, so the
    // wait is measured on the pace alone.
    auto environment = fixedClock(static_cast<double>(start));
    environment.pace = &pace;
    auto transport = relay(responder, environment);

    if (c.refused == "publish") {
      const auto published = runAwaitable(transport.publish("x"));
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().status, 429);
    } else if (c.refused == "poll") {
      const auto polled = runAwaitable(transport.poll(NtfySince::all()));
      ASSERT_FALSE(polled);
      EXPECT_EQ(polled.error().status, 429);
    } else {
      EXPECT_FALSE(runAwaitable(transport.health(5)).reachable);
    }
    ASSERT_EQ(responder.requests(), 1);
    // slowedUntil reports the pace's end for this relay.
    EXPECT_EQ(transport.slowedUntil(), start + c.wait);

    // One second before the end, each request kind is held locally: publish fails with a 429 of
    // its own, poll fails and health is unreachable. The responder still counts only one request.
    now += c.wait - 1;
    const auto held = runAwaitable(transport.publish("x"));
    ASSERT_FALSE(held) << "a publish went out during the wait";
    EXPECT_EQ(held.error().status, 429);
    EXPECT_FALSE(runAwaitable(transport.poll(NtfySince::all())));
    EXPECT_FALSE(runAwaitable(transport.health(5)).reachable);
    EXPECT_EQ(responder.requests(), 1);

    // On the end itself the poll goes out and receives the 200, and that answer closes the episode
    // with its info line.
    now += 1;
    EXPECT_EQ(transport.slowedUntil(), std::nullopt);
    EXPECT_EQ(runAwaitable(transport.poll(NtfySince::all())).value().size(), 1u);
    EXPECT_EQ(responder.requests(), 2);
    EXPECT_TRUE(log.has("info", "relay takes requests again"));
  }
}

TEST_F(NtfyRelayTest, TalksToTorvoRelay) {
  // Port 0 lets the server pick a free port, which start returns. The skew check relies on the
  // server sending a Date header from a clock close to the test's.
  RelayServer server({.host = "127.0.0.1", .port = 0, .keepalive = 45, .now = {}});
  NtfyRelay transport("http://127.0.0.1:" + std::to_string(server.start()), "t", workers_);
  EXPECT_TRUE(runAwaitable(transport.publish("sealed line")));
  const auto events = runAwaitable(transport.poll(NtfySince::all())).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "sealed line");
  const auto health = runAwaitable(transport.health(0));
  EXPECT_TRUE(health.reachable);
  ASSERT_TRUE(health.skew);
  EXPECT_LE(std::abs(*health.skew), 2);
}

}  // namespace
}  // namespace torvo

namespace torvo {
namespace {

// The check-ins' relays share one session per relay: the publishes and polls of a check-in and
// of the next one travel over the connection the first request opened; another relay gets a
// session of its own.
TEST(RelaySessionsTest, RequestsAcrossCheckInsReuseOneConnection) {
  RelayServer server(RelayServer::Options{});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.start());
  WorkerPool workers(2);
  RelaySessions sessions;
  const auto session = sessions.forRelay(url);
  {
    // Each NtfyRelay takes its session from sessions.forRelay. The first is destroyed at the end
    // of the block, yet its connection stays with the shared session.
    NtfyRelay first(url, "topic", workers, sessions.forRelay(url));
    const auto id = test::runAwaitable(first.publish("one")).value();
    EXPECT_TRUE(id && !id->empty());
    EXPECT_TRUE(test::runAwaitable(first.publish("two")));
  }
  NtfyRelay second(url, "topic", workers, sessions.forRelay(url));
  EXPECT_EQ(second.client().session(), session);
  const auto events = test::runAwaitable(second.poll(NtfySince::all())).value();
  ASSERT_EQ(events.size(), 2u);
  // Two publishes from the first relay and a poll from the second travelled over one connection.
  EXPECT_EQ(session->connectionsOpened(), 1u);

  // Sessions are keyed by the whole URL: a longer path counts as another relay.
  EXPECT_NE(sessions.forRelay(url + "/elsewhere"), session);
  server.stop();
}

}  // namespace
}  // namespace torvo
