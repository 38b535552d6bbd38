// HttpSession against small HTTP servers on loopback addresses.
#include "kit/ntfy_http.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/loopback_http_server.h"

namespace torvo {
namespace {

using test::httpAnswer;
using test::LoopbackHttpServer;

// An HTTP server on one loopback address that answers each request by its path, from a table
// filled before the first request (404 for any other path), and records the request lines it
// received. One connection at a time; every answer closes its connection.
class PathServer {
 public:
  struct Answer {
    std::string raw;
    std::chrono::milliseconds delay{0};
  };

  explicit PathServer(const std::string& address)
      : server_([this](LoopbackHttpServer::Exchange& exchange) { respond(exchange); }, address) {}

  std::string origin() const { return server_.origin(); }

  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  std::vector<std::string> requestLines() const { return server_.requestLines(); }
  std::string lastRequest() const { return server_.lastRequest(); }

 private:
  void respond(LoopbackHttpServer::Exchange& exchange) {
    Answer answer{httpAnswer(404)};
    {
      std::lock_guard lock(mutex_);
      if (const auto it = answers_.find(exchange.target()); it != answers_.end()) answer = it->second;
    }
    if (exchange.wait(std::chrono::duration<double>(answer.delay).count())) exchange.answer(answer.raw);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  LoopbackHttpServer server_;
};

PathServer::Answer redirect(int status, const std::string& location) {
  return {httpAnswer(status, {"Location: " + location}, "<a>moved</a>")};
}

// A relay may move within its own host (a new path, another port, http to https there), and
// those redirects are followed with the request unchanged. A redirect to any other host is
// refused at whichever hop it comes, before anything is sent there.
TEST(HttpSessionRedirects, FollowedOnlyWithinTheRelaysHost) {
  struct Case {
    std::string path;
    bool followed;
    std::vector<std::string> relayLines, siblingLines;
  };
  const std::vector<Case> cases = {
      {"/elsewhere", false, {"POST /elsewhere HTTP/1.1"}, {}},
      {"/relative", true, {"POST /relative HTTP/1.1", "POST /moved HTTP/1.1"}, {}},
      {"/other-port", true, {"POST /other-port HTTP/1.1"}, {"POST /moved HTTP/1.1"}},
      {"/via-hop", false, {"POST /via-hop HTTP/1.1", "POST /elsewhere HTTP/1.1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PathServer relay("127.0.0.1");
    PathServer sibling("127.0.0.1");  // the same host on another port
    PathServer stranger("127.0.0.2");
    const PathServer::Answer arrived{httpAnswer(200, {}, "arrived")};
    relay.answer("/elsewhere", redirect(302, stranger.origin() + "/moved"));
    relay.answer("/relative", redirect(307, "/moved"));
    relay.answer("/other-port", redirect(308, sibling.origin() + "/moved"));
    relay.answer("/via-hop", redirect(301, "/elsewhere"));
    relay.answer("/moved", arrived);
    sibling.answer("/moved", arrived);
    stranger.answer("/moved", arrived);

    const HttpSession session;
    const HttpCancel cancel;
    const HttpRequest request{.method = "POST", .url = relay.origin() + c.path, .body = "hello",
                              .timeoutSeconds = 10};
    if (c.followed) {
      const auto response = session.send(request, cancel);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "arrived");
      const auto last = c.siblingLines.empty() ? relay.lastRequest() : sibling.lastRequest();
      EXPECT_TRUE(last.ends_with("\r\n\r\nhello")) << last;
    } else {
      try {
        const auto response = session.send(request, cancel);
        ADD_FAILURE() << "answered " << response.status << " " << response.body;
      } catch (const TransportError& error) {
        EXPECT_EQ(error.kind(), TransportError::Kind::failed);
      }
    }
    EXPECT_EQ(relay.requestLines(), c.relayLines);
    EXPECT_EQ(sibling.requestLines(), c.siblingLines);
    EXPECT_EQ(stranger.requestLines(), std::vector<std::string>{});
  }
}

// The host is the one libcurl would connect to, compared by name: a relay's name in the user
// part or at the start of another name does not pass for it.
TEST(HttpSessionRedirects, SameHostByHttpOrUpgradedToHttps) {
  struct Case {
    std::string from, to;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"http://relay.example/a", "http://relay.example/b?since=1", true},
      {"http://relay.example/a", "https://relay.example/a", true},
      {"http://relay.example:8080/a", "https://relay.example:8443/a", true},
      {"HTTP://Relay.Example/a", "http://relay.EXAMPLE/b", true},
      {"https://relay.example/a", "https://relay.example/b", true},
      {"https://relay.example/a", "http://relay.example/a", false},
      {"http://relay.example/a", "http://other.example/a", false},
      {"http://relay.example/a", "http://relay.example.other.example/a", false},
      {"http://relay.example/a", "http://relay.example@other.example/a", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.2:8080/a", false},
      {"http://127.0.0.1/a", "http://localhost/a", false},
      {"http://relay.example/a", "ftp://relay.example/a", false},
      {"http://relay.example/a", "file:///etc/hostname", false},
      {"http://relay.example/a", "/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(HttpSession::mayRedirect(c.from, c.to), c.followed);
  }
}

// The request's time limit covers the whole exchange, every redirect included.
TEST(HttpSessionRedirects, TheTimeLimitCoversEveryHop) {
  PathServer relay("127.0.0.1");
  relay.answer("/slow", {redirect(307, "/slow").raw, std::chrono::milliseconds(700)});
  const HttpSession session;
  const HttpCancel cancel;
  const auto started = std::chrono::steady_clock::now();
  try {
    session.send({.url = relay.origin() + "/slow", .timeoutSeconds = 2}, cancel);
    ADD_FAILURE() << "answered";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::timedOut) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  EXPECT_LE(relay.requestLines().size(), 3u);
}

}  // namespace
}  // namespace torvo
