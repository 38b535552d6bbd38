/*
 * NtfyRelay runs each NtfyClient call on the worker pool from coroutines on the agent's thread.
 * Publish and poll go through paced: it refuses while the shared RelayPace holds the relay, runs
 * the call, then reports the outcome to the pace. Health first waits for a usable network path,
 * then retries health requests until a deadline on the environment's clock and derives clock skew
 * from the answer's Date. RelaySessions keeps one HTTP session for the last relay asked so that
 * connections are reused.
 */
#include "agent/relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "agent/relay_pace.h"
#include "kit/http_date.h"

namespace torvo {
namespace {

// Sleeps on the steady clock; false when the sleep was cancelled.
asio::awaitable<bool> sleepFor(double seconds) {
  // Negative durations are clamped to zero, so the timer fires at once rather than misbehaving.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(
                               std::chrono::duration<double>(std::max(0.0, seconds))));
  asio::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

}  // namespace

// The default Environment has no pace and the system clock; its empty path check becomes
// always-true in the constructor below.
NtfyRelay::NtfyRelay(std::string relay, std::string topic, WorkerPool& workers,
                     std::shared_ptr<const HttpSession> session)
    : NtfyRelay(std::move(relay), std::move(topic), workers, Environment{}, std::move(session)) {}

NtfyRelay::NtfyRelay(std::string relay, std::string topic, WorkerPool& workers,
                     Environment environment, std::shared_ptr<const HttpSession> session)
    : client_(std::move(relay), std::move(topic),
              session ? std::move(session) : std::make_shared<const HttpSession>()),
      workers_(&workers),
      environment_(std::move(environment)) {
  // Filled in so that waitForPath can call it unconditionally.
  if (!environment_.pathUsable) environment_.pathUsable = [] { return true; };
}

std::shared_ptr<const HttpSession> RelaySessions::forRelay(const std::string& relay) {
  // Only the last relay is kept: "a", then "b", then "a" again gives "a" a new session, not its
  // first one.
  if (!session_ || relay != relay_) {
    session_ = std::make_shared<const HttpSession>();
    relay_ = relay;
  }
  return session_;
}

double NtfyRelay::systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The coroutines below build every awaited operation in a statement of its own: g++ 12
// destroys temporaries with destructors inside a co_await expression twice.

template <class Request>
auto NtfyRelay::paced(Request request)
    -> asio::awaitable<std::expected<std::invoke_result_t<Request&, const HttpCancel&>, RelayFailure>> {
  // While the pace holds the relay, the request is never run and the pace is not told anything.
  if (slowedUntil()) co_return std::unexpected(RelayFailure::http(429));
  auto operation = workers_->run(std::move(request));
  std::optional<RelayFailure> failure;
  try {
    auto answer = co_await std::move(operation);
    // A 2xx ends any slow-down episode for this relay.
    noteAnswer(std::nullopt);
    co_return answer;
  } catch (...) {
    failure = RelayFailure::of(std::current_exception());
  }
  noteAnswer(failure);
  co_return std::unexpected(std::move(*failure));
}

asio::awaitable<PublishResult> NtfyRelay::publish(std::string text) {
  // The init-captures copy the client and the text into the request, so the worker holds no
  // reference into this NtfyRelay or the caller's string.
  return paced([client = client_, text = std::move(text)](const HttpCancel& cancel) {
    return client.publish(text, cancel);
  });
}

asio::awaitable<PollResult> NtfyRelay::poll(NtfySince since) {
  return paced([client = client_, since = std::move(since)](const HttpCancel& cancel) {
    return client.poll(since, cancel);
  });
}

std::optional<std::int64_t> NtfyRelay::slowedUntil() const {
  if (environment_.pace == nullptr) return std::nullopt;
  return environment_.pace->waitUntil(client_.relay());
}

void NtfyRelay::noteAnswer(const std::optional<RelayFailure>& failure) const {
  RelayPace* pace = environment_.pace;
  if (pace == nullptr) return;
  // Any HTTP status, even a refusal other than 429, proves the relay answered, so it ends the
  // episode.
  if (!failure) {
    pace->answered(client_.relay());
  } else if (failure->slowDown()) {
    pace->refused(client_.relay(), failure->retryAfter);
  } else if (failure->status) {
    pace->answered(client_.relay());
  }
  // A failure without a status had no answer from the relay: nothing to tell the pace.
}

asio::awaitable<RelayHealth> NtfyRelay::health(double wait) {
  // Held by the pace: unreachable at once, without waiting for the path.
  if (slowedUntil()) co_return RelayHealth{};
  const auto& now = environment_.now;
  // The path wait and every attempt share this one deadline.
  const double deadline = now() + wait;
  auto pathWait = waitForPath(deadline, now, environment_.pathUsable);
  // Whether the path became usable is ignored: attempts still run until the deadline.
  co_await std::move(pathWait);
  while (true) {
    // A 429 to another request (the doorbell's stream) may have come during the wait.
    if (slowedUntil()) co_return RelayHealth{};
    std::optional<NtfyHealth> answer;
    try {
      // Each attempt carries its own timeout of healthAttemptTimeout seconds, independent of the
      // deadline.
      auto attempt = workers_->run([client = client_](const HttpCancel& cancel) {
        return client.health(healthAttemptTimeout, cancel);
      });
      auto result = co_await std::move(attempt);
      // An empty result leaves answer unset, and it counts as a failed attempt.
      if (result) answer = std::move(*result);
    } catch (const std::exception&) {
      // Whatever else failed is one failed attempt too, as a transport failure is.
    }
    if (answer && environment_.pace != nullptr) {
      // A 429 ends health at once as unreachable; the pace then decides when to ask again.
      if (answer->status == 429) {
        environment_.pace->refused(client_.relay(), answer->retryAfter);
        co_return RelayHealth{};
      }
      environment_.pace->answered(client_.relay());
    }
    if (answer && answer->healthy()) {
      RelayHealth health{.reachable = true, .skew = std::nullopt};
      if (answer->date) {
        if (const auto instant = HttpDate::parse(*answer->date)) {
          // Example: a Date that parses to 1000 with now() at 997.6 gives llround(2.4) = 2, so the
          // relay runs 2 s ahead.
          health.skew = std::llround(static_cast<double>(*instant) - now());
        }
      }
      co_return health;
    }
    // Checked before and after the sleep so that no attempt starts past the deadline. Example:
    // wait 12 and spacing 5 with instant failures gives attempts near 0, 5 and 10; the wake at 15
    // returns unreachable.
    if (now() >= deadline) co_return RelayHealth{};
    // A cancelled sleep ends health as unreachable.
    if (!co_await sleepFor(environment_.attemptSpacing)) co_return RelayHealth{};
    if (now() >= deadline) co_return RelayHealth{};
  }
}

asio::awaitable<bool> NtfyRelay::waitForPath(double deadline, Clock now,
                                             std::function<bool()> pathUsable) {
  static constexpr double checkEvery = 0.25;
  while (true) {
    if (pathUsable()) co_return true;
    const double left = deadline - now();
    if (left <= 0) co_return false;
    // The sleep is cut to the time left, so the last check happens at the deadline. A path usable
    // at that check still returns true.
    if (!co_await sleepFor(std::min(left, checkEvery))) co_return false;
  }
}

}  // namespace torvo
