#include "tests/fakes/fake_relay.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/run_awaitable.h"

namespace torvo {
namespace {

using test::runAwaitable;

// Drives one FakeRelay through a queued poll, a queued error and an empty queue, then a publish
// failure switched on and off, then a health check. Both the answers and the records are checked.
TEST(FakeRelay, ServesScriptedPollsInOrderAndRecordsCalls) {
  FakeRelay relay;
  const NtfyEvent event{"e1", 10, "message", "t", "sealed"};
  relay.queuePoll({event});
  relay.queuePollError(std::make_exception_ptr(NtfyError::http(500)));
  EXPECT_EQ(runAwaitable(relay.poll(NtfySince::all())), std::vector<NtfyEvent>{event});
  const auto failed = runAwaitable(relay.poll(NtfySince::id("e1")));
  ASSERT_FALSE(failed.has_value());
  // The NtfyError thrown for HTTP 500 comes back as the matching RelayFailure.
  EXPECT_EQ(failed.error(), RelayFailure::http(500));
  const auto after = runAwaitable(relay.poll(NtfySince::unix(5)));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  // The since value of the failed poll is recorded too.
  EXPECT_EQ(relay.polls(), (std::vector<NtfySince>{NtfySince::all(), NtfySince::id("e1"),
                                                   NtfySince::unix(5)}));

  const auto first = runAwaitable(relay.publish("a"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "published-1");
  relay.failPublishes(std::make_exception_ptr(
      TransportError(TransportError::Kind::cannotConnect, "down")));
  const auto refused = runAwaitable(relay.publish("b"));
  ASSERT_FALSE(refused.has_value());
  // A transport error that cannot connect maps to a network failure of the same kind.
  EXPECT_EQ(refused.error(), RelayFailure::network(TransportError::Kind::cannotConnect));
  relay.failPublishes(nullptr);
  const auto second = runAwaitable(relay.publish("c"));
  ASSERT_TRUE(second.has_value());
  // The refused "b" was never stored, so "c" gets the second id.
  EXPECT_EQ(*second, "published-2");
  EXPECT_EQ(relay.published(), (std::vector<std::string>{"a", "c"}));

  relay.setHealth({.reachable = false, .skew = std::nullopt});
  EXPECT_EQ(runAwaitable(relay.health(20)), RelayHealth{});
  // Each health wait is recorded as it was given.
  EXPECT_EQ(relay.healthWaits(), std::vector<double>{20});
}

}  // namespace
}  // namespace torvo
