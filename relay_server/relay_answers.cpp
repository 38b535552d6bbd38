/*
 * Builds the relay's Beast responses and reads the request pieces it checks: a body with its
 * content type, an ntfy-style JSON error, topic names and single query values.
 */
#include "relay_server/relay_answers.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "kit/url.h"

namespace torvo::RelayAnswers {

Response answer(http::status status, std::string body, std::string_view type) {
  // 11 is HTTP/1.1 in Beast's version numbering.
  Response response{status, 11};
  response.set(http::field::content_type, beastView(type));
  response.body() = std::move(body);
  return response;
}

Response errorAnswer(int status, int code, const std::string& error) {
  const nlohmann::json body = {{"code", code}, {"http", status}, {"error", error}};
  return answer(static_cast<http::status>(status), body.dump() + "\n", "application/json");
}

bool isTopic(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // Each char is read as unsigned char because std::isalnum is undefined for negative values other
  // than EOF.
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // The rest is taken before the name is checked, so continue moves to the next pair, and the
    // first pair with the name wins.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) != name) continue;
    if (equals == std::string_view::npos) return std::string();
    return PercentEncoding::decodeForm(pair.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace torvo::RelayAnswers
