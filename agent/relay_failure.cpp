/*
 * Turns whatever a relay call threw into a RelayFailure. NtfyError keeps its status and
 * Retry-After; TransportError becomes a "network" text carrying a platform URL-loading code;
 * anything else becomes "error".
 */
#include "agent/relay_failure.h"

#include <utility>

#include "kit/ntfy.h"

namespace torvo {
namespace {

// The platform's URL-loading codes for the transport failures, as support people know them.
int networkCode(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::cannotConnect: return -1004;
    case TransportError::Kind::timedOut: return -1001;
    case TransportError::Kind::cancelled: return -999;
    case TransportError::Kind::tls: return -1200;
    case TransportError::Kind::tooLarge: return -1103;
    case TransportError::Kind::failed: return -1;
  }
  // Reached only for a kind outside the listed enumerators.
  return -1;
}

}  // namespace

RelayFailure RelayFailure::http(int status, std::optional<std::string> retryAfter) {
  // Example: http(429, "120") gives status 429, retryAfter "120" and text "HTTP 429".
  return RelayFailure{status, std::move(retryAfter), "HTTP " + std::to_string(status)};
}

RelayFailure RelayFailure::network(TransportError::Kind kind) {
  return RelayFailure{std::nullopt, std::nullopt, "network " + std::to_string(networkCode(kind))};
}

RelayFailure RelayFailure::other() { return RelayFailure{std::nullopt, std::nullopt, "error"}; }

RelayFailure RelayFailure::of(const std::exception_ptr& error) {
  try {
    // Rethrowing lets the catch clauses sort the error by type; the catch-all also takes non-std
    // exceptions such as a thrown int.
    std::rethrow_exception(error);
  } catch (const NtfyError& e) {
    return http(e.status, e.retryAfter);
  } catch (const TransportError& e) {
    return network(e.kind());
  } catch (...) {
    return other();
  }
}

}  // namespace torvo
