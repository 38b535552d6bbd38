// FakeRelay: an in-memory RelayTransport for tests of the check-in cycle and sending. It
// records every publish and poll, serves scripted poll answers and failures in order, and
// answers health with a set value. Scripted errors are given as the exceptions the relay client
// throws and come back as the RelayFailure a real transport makes of them. A scripted 429
// ("slow down") makes it report the wait the test gave from `slowedUntil`, as a paced relay
// does; it does not hold calls back itself, so a call the agent makes during the wait shows in
// the records. Single-threaded: use it from the coroutines of one io_context.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/relay.h"

namespace torvo {

class FakeRelay : public RelayTransport {
 public:
  // Answers the id "published-N" for the Nth successful publish.
  asio::awaitable<PublishResult> publish(std::string text) override;
  asio::awaitable<PollResult> poll(NtfySince since) override;
  asio::awaitable<RelayHealth> health(double wait) override;
  std::optional<std::int64_t> slowedUntil() const override { return slowedUntil_; }

  // The texts published successfully, in order.
  const std::vector<std::string>& published() const { return published_; }
  // The since value of every poll, in order (failed polls included).
  const std::vector<NtfySince>& polls() const { return polls_; }
  // The wait of every health check, in order.
  const std::vector<double>& healthWaits() const { return healthWaits_; }

  // The next poll answers these events (once queued answers run out, polls answer nothing).
  void queuePoll(std::vector<NtfyEvent> events);
  // The next poll fails as the relay client's `error` makes a transport fail.
  void queuePollError(const std::exception_ptr& error);
  // Every publish fails as `error` makes it fail, until called again with nullptr.
  void failPublishes(const std::exception_ptr& error);
  void setHealth(RelayHealth health) { health_ = health; }
  // The next poll is refused with 429, and the relay then asks to wait until `until`.
  void queuePollSlowDown(std::int64_t until);
  // The next publish is refused with 429, and the relay then asks to wait until `until`.
  void slowDownNextPublish(std::int64_t until) { publishSlowDown_ = until; }
  // Sets or clears the wait `slowedUntil` reports.
  void slowDown(std::optional<std::int64_t> until) { slowedUntil_ = until; }

 private:
  std::vector<std::string> published_;
  std::vector<NtfySince> polls_;
  std::vector<double> healthWaits_;
  struct SlowDown {
    std::int64_t until;
  };
  std::deque<std::variant<std::vector<NtfyEvent>, RelayFailure, SlowDown>> pollAnswers_;
  std::optional<RelayFailure> publishFailure_;
  std::optional<std::int64_t> publishSlowDown_;
  std::optional<std::int64_t> slowedUntil_;
  RelayHealth health_{.reachable = true, .skew = 0};
};

}  // namespace torvo
