// Test helper: a one-connection-at-a-time HTTP responder on 127.0.0.1 that serves scripted raw
// answers in order (the last one repeats), optionally after a delay, and records the request
// lines and the connections a client gave up before its answer. For the relay tests only.
// Its members may be called from any thread.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/loopback_http_server.h"

namespace torvo::test {

class ScriptedResponder {
 public:
  struct Answer {
    std::string raw;
    double delaySeconds = 0;
  };

  // A complete HTTP/1.1 answer that closes the connection.
  static std::string http(int status, const std::vector<std::string>& headers = {},
                          const std::string& body = "") {
    return httpAnswer(status, headers, body);
  }

  // `answers` must not be empty.
  explicit ScriptedResponder(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  std::string url() const { return server_.origin(); }
  int requests() const { return static_cast<int>(server_.requestLines().size()); }
  std::vector<std::string> requestLines() const { return server_.requestLines(); }
  // The last whole request (head and body) as received.
  std::string lastRequest() const { return server_.lastRequest(); }
  int abandoned() const { return server_.abandoned(); }

 private:
  void respond(LoopbackHttpServer::Exchange& exchange) const {
    const Answer& answer = answers_[std::min(exchange.index(), answers_.size() - 1)];
    if (exchange.wait(answer.delaySeconds)) exchange.answer(answer.raw);
  }

  const std::vector<Answer> answers_;
  LoopbackHttpServer server_{[this](LoopbackHttpServer::Exchange& exchange) { respond(exchange); }};
};

}  // namespace torvo::test
