// RelayFailure: why a publish or a poll did not get the relay's answer, as a value the check-in
// cycle reads instead of an exception. The relay transport makes it at its edge from what the
// relay client threw; callers read whether the relay asked to slow down and the short text
// that goes into their log lines. A plain value; safe from any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "kit/ntfy_http.h"

namespace torvo {

struct RelayFailure {
  // The relay's HTTP status, when it answered with a refusal; none for a transport failure.
  std::optional<int> status;
  // The refusal's Retry-After, when it gave one.
  std::optional<std::string> retryAfter;
  // The text in log lines: "HTTP <status>", "network <code>" or "error".
  std::string text;

  // The relay asks to slow down (HTTP 429, answered by the relay or by a transport holding the
  // request back).
  bool slowDown() const { return status == 429; }

  // The relay refused with `status`.
  static RelayFailure http(int status, std::optional<std::string> retryAfter = std::nullopt);
  // The request never got an answer; the text names the platform's URL-loading code for `kind`.
  static RelayFailure network(TransportError::Kind kind);
  // Anything else that went wrong on the way.
  static RelayFailure other();
  // The failure `error` (an NtfyError, a TransportError or anything else; never null) stands for.
  static RelayFailure of(const std::exception_ptr& error);

  bool operator==(const RelayFailure&) const = default;
};

}  // namespace torvo
