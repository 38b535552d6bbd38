/*
 * Checks that RelayFailure::of maps each kind of thrown error to the expected status, Retry-After
 * and log text, and that only a 429 reads as a request to slow down.
 */
#include "agent/relay_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kit/ntfy.h"

namespace torvo {
namespace {

TEST(RelayFailure, WhatEachErrorOfARelayCallStandsFor) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    RelayFailure expected;
    bool slowDown;
  };
  // Each TransportError kind appears once, pinning its network code in the text; the message "x"
  // never reaches the failure.
  const Case cases[] = {
      {"a 429", std::make_exception_ptr(NtfyError::http(429)), {429, std::nullopt, "HTTP 429"}, true},
      {"a 429 with Retry-After", std::make_exception_ptr(NtfyError::http(429, "120")), {429, "120", "HTTP 429"}, true},
      {"another refusal", std::make_exception_ptr(NtfyError::http(500)), {500, std::nullopt, "HTTP 500"}, false},
      {"a time-out", std::make_exception_ptr(TransportError(TransportError::Kind::timedOut, "x")),
       {std::nullopt, std::nullopt, "network -1001"}, false},
      {"no connection", std::make_exception_ptr(TransportError(TransportError::Kind::cannotConnect, "x")),
       {std::nullopt, std::nullopt, "network -1004"}, false},
      {"a cancelled transfer", std::make_exception_ptr(TransportError(TransportError::Kind::cancelled, "x")),
       {std::nullopt, std::nullopt, "network -999"}, false},
      {"a TLS failure", std::make_exception_ptr(TransportError(TransportError::Kind::tls, "x")),
       {std::nullopt, std::nullopt, "network -1200"}, false},
      {"an oversized answer", std::make_exception_ptr(TransportError(TransportError::Kind::tooLarge, "x")),
       {std::nullopt, std::nullopt, "network -1103"}, false},
      {"another transport failure", std::make_exception_ptr(TransportError(TransportError::Kind::failed, "x")),
       {std::nullopt, std::nullopt, "network -1"}, false},
      {"any other exception", std::make_exception_ptr(std::runtime_error("x")),
       {std::nullopt, std::nullopt, "error"}, false},
      {"not an exception at all", std::make_exception_ptr(42), {std::nullopt, std::nullopt, "error"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RelayFailure failure = RelayFailure::of(c.error);
    // Whole-value equality also checks that transport failures carry no status and no Retry-After.
    EXPECT_EQ(failure, c.expected);
    // slowDown is true only when the status is 429, so a 500 refusal is an answer and not a
    // slow-down.
    EXPECT_EQ(failure.slowDown(), c.slowDown);
  }
}

}  // namespace
}  // namespace torvo
