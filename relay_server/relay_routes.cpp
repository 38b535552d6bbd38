/*
 * Chooses a route from the method and the raw target: OPTIONS first on any path, then the phone
 * app, health and the topic endpoints, checking each path's shape before its method so that a bad
 * path is 404 and a known path with the wrong method is 405.
 */
#include "relay_server/relay_routes.h"

#include "relay_server/relay_answers.h"

namespace torvo::RelayRoutes {
namespace {

using boost::beast::http::verb;

Refusal notFound() { return {404, 40401, "page not found", ""}; }
Refusal notAllowed(std::string allow) { return {405, 40501, "method not allowed", std::move(allow)}; }

}  // namespace

Route route(verb method, std::string_view target, bool phoneApp) {
  // The path is matched as written, without percent decoding; the query goes to queryValue, which
  // decodes.
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  const auto query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (method == verb::options) return Preflight{};
  if (phoneApp && path == "/phone") return PhoneRedirect{};
  if (phoneApp && path.starts_with("/phone/")) {
    if (method != verb::get && method != verb::head) return notAllowed("GET, HEAD, OPTIONS");
    // "/phone/" alone gives an empty rest.
    return PhoneFile{std::string(path.substr(std::string_view("/phone/").size()))};
  }
  if (path == "/v1/health") {
    if (method != verb::get && method != verb::head) return notAllowed("GET, HEAD, OPTIONS");
    return Health{};
  }
  // "/TOPIC" or "/TOPIC/json"; anything else (an empty path, "*", a bare query) has no topic.
  if (!path.starts_with('/')) return notFound();
  const auto rest = path.substr(1);
  const auto slash = rest.find('/');
  const auto topic = rest.substr(0, slash);
  if (!RelayAnswers::isTopic(topic)) return notFound();
  if (slash == std::string_view::npos) {
    if (method != verb::post && method != verb::put) return notAllowed("POST, PUT, OPTIONS");
    return Publish{std::string(topic)};
  }
  // "/a/" or "/a/b/json" leave a rest other than "/json" and are not found.
  if (rest.substr(slash) != "/json") return notFound();
  if (method != verb::get) return notAllowed("GET, OPTIONS");

  const auto pollValue = RelayAnswers::queryValue(query, "poll");
  // A bare "poll" reads as empty and so also polls; only "0" streams.
  const bool poll = pollValue && *pollValue != "0";
  // An explicit since replaces this default, so a stream may also start with kept events.
  NtfySince since = poll ? NtfySince::all() : NtfySince::none();
  if (const auto sinceValue = RelayAnswers::queryValue(query, "since")) {
    const auto parsed = parseRelaySince(*sinceValue);
    if (!parsed) return Refusal{400, 40008, "invalid since parameter", ""};
    since = *parsed;
  }
  return Read{std::string(topic), std::move(since), poll};
}

}  // namespace torvo::RelayRoutes
