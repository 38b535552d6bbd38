// The agent's view of the relay. `RelayTransport` is the narrow interface the check-in cycle
// awaits (publish, poll, health), abstract so that it can be faked (tests/fakes/fake_relay.h);
// `NtfyRelay` is the real one over `NtfyClient`, running each HTTP request on a WorkerPool and,
// given a RelayPace, sending nothing while the relay has asked the agent to slow down.
// Operations are awaited from coroutines on the agent's thread; the transport and the pool must
// outlive them. Whoever builds an NtfyRelay gives it the network-path check (the torvo-agent
// program: platform/linux/network_route.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "agent/relay_failure.h"
#include "agent/worker_pool.h"
#include "kit/ntfy.h"
#include "kit/ntfy_client.h"

namespace torvo {

class RelayPace;

// Whether the relay answered its health request, and how far its clock is from ours.
struct RelayHealth {
  bool reachable = false;
  // The relay's clock minus ours, in whole seconds; absent when unreachable or undated.
  std::optional<std::int64_t> skew;

  bool operator==(const RelayHealth&) const = default;
};

// What a publish answers: the relay's id of the new event when it gave one, or the failure.
using PublishResult = std::expected<std::optional<std::string>, RelayFailure>;
// What a poll answers: the message events in order, or the failure.
using PollResult = std::expected<std::vector<NtfyEvent>, RelayFailure>;

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  // Publishes one text; returns the relay's id of the new event when it gave one, or why the
  // relay did not take it. Never throws.
  virtual asio::awaitable<PublishResult> publish(std::string text) = 0;
  // The message events since `since`, in order, or why the relay did not answer. Never throws.
  virtual asio::awaitable<PollResult> poll(NtfySince since) = 0;
  // Waits up to `wait` seconds for the network, then checks the relay; never throws.
  virtual asio::awaitable<RelayHealth> health(double wait) = 0;
  // While the relay has asked to slow down (HTTP 429), the time (the agent's clock) before
  // which nothing is sent to it: publish and poll then fail with RelayFailure::http(429) and
  // health answers unreachable, without asking the relay. Nothing when the relay may be asked;
  // a transport without pacing never waits.
  virtual std::optional<std::int64_t> slowedUntil() const { return std::nullopt; }
};

// The HTTP session of the relay the check-ins talk to, kept from one check-in to the next so
// that its open connection (and TLS session) is reused; a check-in with another relay starts a
// new session. Used from the agent's thread only.
class RelaySessions {
 public:
  std::shared_ptr<const HttpSession> forRelay(const std::string& relay);

 private:
  std::string relay_;
  std::shared_ptr<const HttpSession> session_;
};

class NtfyRelay : public RelayTransport {
 public:
  // Wall-clock seconds since the Unix epoch, fraction kept.
  using Clock = std::function<double()>;

  static constexpr std::int64_t healthAttemptTimeout = 10;

  // What requests depend on besides the relay; tests replace parts of it.
  struct Environment {
    // The pace shared by everything that asks this relay; none: every request goes out.
    // It must outlive the NtfyRelay.
    RelayPace* pace = nullptr;
    Clock now = systemNow;
    // Whether the system has a usable network path to the relay right now, asked from the
    // agent's thread and never blocking; when empty the path is taken as usable, as it is for
    // a relay on loopback.
    std::function<bool()> pathUsable;
    // Seconds between two health attempts.
    double attemptSpacing = 5;
  };

  // A client for `relay` and `topic` on `session`, which keeps its connections to the relay
  // open across the NtfyRelays made with it; a fresh session when none is given.
  NtfyRelay(std::string relay, std::string topic, WorkerPool& workers,
            std::shared_ptr<const HttpSession> session = nullptr);
  NtfyRelay(std::string relay, std::string topic, WorkerPool& workers, Environment environment,
            std::shared_ptr<const HttpSession> session = nullptr);

  asio::awaitable<PublishResult> publish(std::string text) override;
  asio::awaitable<PollResult> poll(NtfySince since) override;
  asio::awaitable<RelayHealth> health(double wait) override;
  std::optional<std::int64_t> slowedUntil() const override;

  const NtfyClient& client() const { return client_; }

  static double systemNow();

  // Returns true once `pathUsable` says so (checked every quarter second), or false when
  // `deadline` (Unix seconds on `now`) has passed first. Always returns by the deadline.
  static asio::awaitable<bool> waitForPath(double deadline, Clock now,
                                           std::function<bool()> pathUsable);

 private:
  // Runs `request` (a call of the client, given the transfer's cancel) on a worker, tells the
  // pace how the relay answered and turns what the client threw into a RelayFailure; fails
  // with RelayFailure::http(429) without asking while the pace holds the relay.
  template <class Request>
  auto paced(Request request)
      -> asio::awaitable<std::expected<std::invoke_result_t<Request&, const HttpCancel&>, RelayFailure>>;
  // Tells the pace how the relay answered a request that ended with `failure` (none: a 2xx).
  void noteAnswer(const std::optional<RelayFailure>& failure) const;

  NtfyClient client_;
  WorkerPool* workers_;
  Environment environment_;
};

}  // namespace torvo
