#include "kit/pairing.h"

#include <algorithm>
#include <array>
#include <map>

#include "kit/ascii.h"
#include "kit/base64.h"
#include "kit/crypto.h"
#include "kit/envelope.h"
#include "kit/messages.h"
#include "kit/unicode_text.h"

namespace torvo {
namespace {

// An http or https URL with a host.
bool isRelayURL(std::string_view text) {
  const auto url = Url::parse(text);
  // A parse failure and a parsed URL that is not a web URL both give false.
  return url && url->isWeb();
}

std::string_view withoutTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Query items by name, first occurrence winning; values percent-decoded (empty when that
// fails), names as written.
std::map<std::string, std::string, std::less<>> queryItems(std::string_view query) {
  // The std::less<> comparator lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> items;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Once the last piece is taken, the rest of the query is empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as from "&&" or a trailing '&', are skipped.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // A name without '=' gets an empty value, so "v" reads as {"v", ""}.
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // emplace never replaces an existing name, so "t=a&t=b" keeps t = "a".
    items.emplace(std::string(name), PercentEncoding::decode(raw).value_or(std::string()));
  }
  return items;
}

}  // namespace

std::string Pairing::randomString(std::size_t n) {
  // 252 is the largest multiple of 36 that fits a byte: bytes from 252 up are drawn again, so
  // every character is equally likely.
  constexpr std::uint8_t limit = 252;
  static_assert(randomAlphabet.size() == 36 && limit % 36 == 0);
  std::string out;
  out.reserve(n);
  // Random bytes are drawn 64 at a time, and a new pool is drawn only if this one runs out before
  // n characters are collected.
  std::array<std::uint8_t, 64> pool;
  while (out.size() < n) {
    Crypto::randomBytes(pool);
    for (const std::uint8_t b : pool) {
      if (out.size() == n) break;
      // For example, byte 40 gives 40 % 36 = 4, which is 'e', and byte 251 gives 35, which is '9'.
      // Bytes 252 to 255 are dropped.
      if (b < limit) out.push_back(randomAlphabet[b % 36]);
    }
  }
  return out;
}

// 27 characters less the three of "rr-" leaves 24 random ones.
std::string Pairing::randomTopic() { return std::string(topicPrefix) + randomString(topicLength - topicPrefix.size()); }

bool Pairing::isValidTopic(std::string_view topic) {
  if (topic.size() != topicLength || !topic.starts_with(topicPrefix)) return false;
  const std::string_view rest = topic.substr(topicPrefix.size());
  // Only lowercase ASCII letters and digits pass; an uppercase letter is refused.
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Pairing Pairing::generate(std::string relay, std::string topic, std::string macName) {
  return Pairing{std::move(relay), std::move(topic), randomString(Envelope::keyIDLength),
                 Crypto::randomBytes(Crypto::keyBytes), std::move(macName)};
}

std::expected<std::string, PairingError> Pairing::url() const {
  const std::string_view relayText = withoutTrailingSlashes(relay);
  if (!isRelayURL(relayText)) return std::unexpected(PairingError::invalid("r"));
  if (!isValidTopic(topic)) return std::unexpected(PairingError::invalid("t"));
  if (!Envelope::isValidKeyID(keyID)) return std::unexpected(PairingError::invalid("i"));
  if (keyData.size() != Crypto::keyBytes) return std::unexpected(PairingError::invalid("k"));
  // The name limit counts grapheme clusters, not bytes.
  if (UnicodeText::graphemeCount(macName) > Limits::nameLengthMax) return std::unexpected(PairingError::invalid("n"));
  std::string link = "torvo://pair?v=1&r=";
  link += PercentEncoding::encode(relayText);
  // The topic needs no encoding: isValidTopic has already limited it to "rr-" and lowercase
  // letters and digits.
  link += "&t=" + topic;
  link += "&i=" + keyID;
  link += "&k=" + Base64URL::encode(keyData);
  link += "&n=" + PercentEncoding::encode(macName);
  // A long relay URL grows when percent-encoded; a link past the readers' limit is useless.
  if (link.size() > maxLinkBytes) return std::unexpected(PairingError::notPairingURL());
  return link;
}

std::expected<Pairing, PairingError> Pairing::fromString(std::string_view text) {
  // The length is checked on the raw text before trimming, so surrounding white space counts
  // toward the limit.
  if (text.size() > maxLinkBytes) return std::unexpected(PairingError::notPairingURL());
  const auto url = Url::parse(UnicodeText::trimmed(text, true));
  if (!url) return std::unexpected(PairingError::notPairingURL());
  return fromURL(*url);
}

std::expected<Pairing, PairingError> Pairing::fromURL(const Url& url) {
  if (!Ascii::equalsIgnoringCase(url.scheme, scheme) || !url.host || !Ascii::equalsIgnoringCase(*url.host, linkHost)) {
    return std::unexpected(PairingError::notPairingURL());
  }
  // A link with no query has no items and fails on the missing "v".
  const auto items = queryItems(url.query.value_or(std::string()));
  const auto item = [&](std::string_view name) -> const std::string* {
    const auto it = items.find(name);
    return it == items.end() ? nullptr : &it->second;
  };

  const std::string* version = item("v");
  if (!version) return std::unexpected(PairingError::missing("v"));
  // The version must equal "1" exactly; "01" or an empty "v=" is refused, carrying the value
  // found.
  if (*version != linkVersion) return std::unexpected(PairingError::unsupportedVersion(*version));

  Pairing pairing;
  const std::string* relay = item("r");
  // The value is already percent-decoded, so an undecodable or empty relay is reported as missing
  // rather than invalid.
  if (!relay || relay->empty()) return std::unexpected(PairingError::missing("r"));
  if (!isRelayURL(*relay)) return std::unexpected(PairingError::invalid("r"));
  // The relay is kept as decoded, with any trailing slashes left in place.
  pairing.relay = *relay;

  const std::string* topic = item("t");
  if (!topic) return std::unexpected(PairingError::missing("t"));
  if (!isValidTopic(*topic)) return std::unexpected(PairingError::invalid("t"));
  pairing.topic = *topic;

  const std::string* keyID = item("i");
  if (!keyID) return std::unexpected(PairingError::missing("i"));
  if (!Envelope::isValidKeyID(*keyID)) return std::unexpected(PairingError::invalid("i"));
  pairing.keyID = *keyID;

  const std::string* key = item("k");
  if (!key) return std::unexpected(PairingError::missing("k"));
  auto keyData = Base64URL::decode(*key);
  // The key must decode as base64url to exactly Crypto::keyBytes bytes.
  if (!keyData || keyData->size() != Crypto::keyBytes) return std::unexpected(PairingError::invalid("k"));
  pairing.keyData = std::move(*keyData);

  const std::string* name = item("n");
  // n is optional. If it is absent, empty or fails to decode, the computer's name becomes "Mac".
  const std::string macName = name ? *name : std::string();
  if (UnicodeText::graphemeCount(macName) > Limits::nameLengthMax) return std::unexpected(PairingError::invalid("n"));
  pairing.macName = macName.empty() ? std::string("Mac") : macName;
  return pairing;
}

}  // namespace torvo
