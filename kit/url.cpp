/*
 * Url::parse peels a URL from the outside in. It takes the scheme up to the first ':', then the
 * fragment after the first '#', then the query after the first '?' of what remains, then an
 * authority when "//" follows, and the rest as the path. Each part is checked character by
 * character against its allowed set, with %XX escapes accepted but left encoded, and any failure
 * returns nothing. The percent decoders share decodeEscapes, which differs only in whether an
 * incomplete escape refuses the text and whether '+' means a space; decode adds a UTF-8 check on
 * top of decodeBytes.
 */
#include "kit/url.h"

#include <algorithm>

#include "kit/ascii.h"
#include "kit/unicode_text.h"

namespace torvo {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Only called on a character already checked as hex.
  return c - 'a' + 10;
}

// Whether a complete %XX escape starts at `i`.
bool escapeAt(std::string_view text, std::size_t i) {
  // Both digits must exist: for "%4" at i = 0 the size is 2, and 0 + 2 < 2 fails.
  return text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
}

enum class BadEscape { refuse, keep };

// `text` with its %XX escapes decoded (and "+" as a space when `plusIsSpace`); a "%" without a
// complete escape refuses the text or stays as written.
std::optional<std::string> decodeEscapes(std::string_view text, BadEscape badEscape, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escapeAt(text, i)) {
      // An escaped plus, "%2B" = 2 × 16 + 11 = 43, stays '+' because the space rule applies only
      // to literal characters.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (text[i] == '%' && badEscape == BadEscape::refuse) {
      return std::nullopt;
    } else {
      out.push_back(plusIsSpace && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// True when every character of `text` is allowed by `allowed` or starts a complete %XX escape.
template <typename Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A '%' is valid only with two hex digits after it, which are then skipped rather than
      // checked against `allowed`.
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// host of an authority: a bracketed IP literal or a registered name.
bool validHost(std::string_view host) {
  // Inside brackets only unreserved, sub-delimiter and ':' characters pass, so no %-escape is
  // accepted in an IP literal; a registered name may hold escapes.
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(),
                       [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  return validComponent(host, [](char c) { return isUnreserved(c) || isSubDelim(c); });
}

}  // namespace

bool Url::isWeb() const {
  return (hasScheme("http") || hasScheme("https")) && host && !host->empty();
}

bool Url::hasScheme(std::string_view name) const { return Ascii::equalsIgnoringCase(scheme, name); }

std::string Url::hostName() const {
  if (!host) return "";
  std::string_view text = *host;
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return Ascii::lowerCase(text);
}

std::optional<Url> Url::parse(std::string_view text) {
  // The scheme ends at the first ':' and must start with a letter, so "1a:x" and ":x" are refused.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  Url url;
  url.scheme = std::string(text.substr(0, colon));
  if (!std::all_of(url.scheme.begin(), url.scheme.end(),
                   [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);

  // Splitting at '#' first means a '?' after it belongs to the fragment, not the query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!validComponent(fragment, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!validComponent(query, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading '/'; with no slash after the authority the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user info, which is checked and then dropped. An earlier '@' fails
    // that check, since '@' is not allowed there.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      if (!validComponent(userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
        return std::nullopt;
      }
      authority.remove_prefix(at + 1);
    }
    // The port follows the last ":" that is not inside a bracketed literal.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t portColon = authority.rfind(':');
    std::string_view host = authority;
    // For "[FD00::5]:8443" the last ':' lies after ']' and starts the port; for "[FD00::5]" it
    // lies inside the brackets, so there is no port.
    if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
      const std::string_view port = authority.substr(portColon + 1);
      // An empty port, as in "h:", passes and is stored as empty.
      if (!std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
      url.port = std::string(port);
      host = authority.substr(0, portColon);
    }
    if (!validHost(host)) return std::nullopt;
    url.host = std::string(host);
  }
  if (!validComponent(rest, [](char c) { return isPChar(c) || c == '/'; })) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

std::string PercentEncoding::encode(std::string_view text, std::string_view alsoAllowed) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Bytes compare as char, so a non-ASCII byte stays raw only when `alsoAllowed` holds it.
    if (isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> PercentEncoding::decode(std::string_view text) {
  auto out = decodeBytes(text);
  if (out && !UnicodeText::isValidUTF8(*out)) return std::nullopt;
  return out;
}

std::optional<std::string> PercentEncoding::decodeBytes(std::string_view text) {
  return decodeEscapes(text, BadEscape::refuse, false);
}

std::string PercentEncoding::decodeForm(std::string_view text) {
  // BadEscape::keep never returns nothing, so the dereference always has a value.
  return *decodeEscapes(text, BadEscape::keep, true);
}

}  // namespace torvo
