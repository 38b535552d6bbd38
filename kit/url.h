// A strict reader of absolute URLs (RFC 3986): scheme, optional authority with host and port,
// path, query and fragment, each left percent-encoded as written. Text with characters a URL
// cannot hold (spaces, non-ASCII, a bad %-escape) is refused. Also percent-encoding and
// -decoding (RFC 3986, and the form encoding of query strings). Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvo {

struct Url {
  std::string scheme;              // as written (compare without regard to case)
  std::optional<std::string> host; // present when the URL has an authority ("//…")
  std::string port;                // digits, possibly empty
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // An absolute URL, or nothing.
  static std::optional<Url> parse(std::string_view text);

  // Whether the scheme is http or https (in any case) and the host is not empty.
  bool isWeb() const;
  // Whether the scheme is `name`, compared without regard to ASCII case.
  bool hasScheme(std::string_view name) const;
  // The host as names and addresses are compared: ASCII lower case, an IPv6 literal without
  // its brackets; empty when the URL has no host.
  std::string hostName() const;

  bool operator==(const Url&) const = default;
};

namespace PercentEncoding {

// Every byte outside the RFC 3986 unreserved set and outside `alsoAllowed` as %XX with
// upper-case hexadecimal digits.
std::string encode(std::string_view text, std::string_view alsoAllowed = {});

// Decodes %XX escapes (either case of hexadecimal digit); nothing when an escape is incomplete
// or not hexadecimal, or when the decoded bytes are not valid UTF-8. "+" stays "+".
std::optional<std::string> decode(std::string_view text);

// As `decode`, but any decoded bytes are kept, valid UTF-8 or not (a NUL included).
std::optional<std::string> decodeBytes(std::string_view text);

// A value of an HTML form's query string: "+" is a space, %XX escapes are decoded, and a "%"
// that does not start a complete escape stays as written. Never fails; any bytes may result.
std::string decodeForm(std::string_view text);

}  // namespace PercentEncoding
}  // namespace torvo
