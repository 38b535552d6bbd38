/*
 * Serves RelayTransport calls from scripted state for tests. publish first checks a one-shot
 * slowdown, then a standing failure, and only then stores the text. poll records its since value
 * before taking the next queued answer, so failed polls are counted as well. A scripted slowdown
 * sets slowedUntil_, which stays until slowDown changes it.
 */
#include "tests/fakes/fake_relay.h"

#include <utility>

namespace torvo {

asio::awaitable<PublishResult> FakeRelay::publish(std::string text) {
  if (publishSlowDown_) {
    // exchange clears the scripted wait, so only the next publish is refused.
    slowedUntil_ = std::exchange(publishSlowDown_, std::nullopt);
    co_return std::unexpected(RelayFailure::http(429));
  }
  if (publishFailure_) co_return std::unexpected(*publishFailure_);
  published_.push_back(std::move(text));
  // The number counts stored texts only, so refused publishes leave no gap.
  co_return "published-" + std::to_string(published_.size());
}

asio::awaitable<PollResult> FakeRelay::poll(NtfySince since) {
  polls_.push_back(std::move(since));
  // Once the queue is empty, every poll succeeds with no events.
  if (pollAnswers_.empty()) co_return std::vector<NtfyEvent>{};
  auto answer = std::move(pollAnswers_.front());
  pollAnswers_.pop_front();
  if (auto* failure = std::get_if<RelayFailure>(&answer)) co_return std::unexpected(std::move(*failure));
  if (auto* slowDown = std::get_if<SlowDown>(&answer)) {
    slowedUntil_ = slowDown->until;
    co_return std::unexpected(RelayFailure::http(429));
  }
  co_return std::get<std::vector<NtfyEvent>>(std::move(answer));
}

asio::awaitable<RelayHealth> FakeRelay::health(double wait) {
  healthWaits_.push_back(wait);
  co_return health_;
}

void FakeRelay::queuePoll(std::vector<NtfyEvent> events) {
  pollAnswers_.emplace_back(std::move(events));
}

void FakeRelay::queuePollSlowDown(std::int64_t until) { pollAnswers_.emplace_back(SlowDown{until}); }

void FakeRelay::queuePollError(const std::exception_ptr& error) {
  pollAnswers_.emplace_back(RelayFailure::of(error));
}

void FakeRelay::failPublishes(const std::exception_ptr& error) {
  // A nullptr clears the failure, and publishes succeed again.
  publishFailure_ = error ? std::optional(RelayFailure::of(error)) : std::nullopt;
}

}  // namespace torvo
