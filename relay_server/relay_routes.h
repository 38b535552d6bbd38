// RelayRoutes: what torvo-relay does with a request, from its method and target alone: the
// ntfy-style endpoints (publish, poll, stream, health), CORS preflight, the phone web app, or a
// refusal with its status and error document. Pure functions, safe from any thread; every
// method and target, however malformed, has a route.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/verb.hpp>

#include "relay_server/relay_events.h"

namespace torvo::RelayRoutes {

struct Preflight {};
struct Health {};
struct Publish {
  std::string topic;
};
// GET /TOPIC/json: a poll with `poll=` other than "0", else a stream.
struct Read {
  std::string topic;
  NtfySince since;
  bool poll;
};
// A path under /phone/ while the web app is served: `rest` is the undecoded path after
// "/phone/"; the bare "/phone" is a redirect.
struct PhoneFile {
  std::string rest;
};
struct PhoneRedirect {};
// An answer with an ntfy-style error document; `allow` (for 405) lists the methods the path
// takes.
struct Refusal {
  int status;
  int code;
  std::string error;
  std::string allow;
};

using Route = std::variant<Preflight, Health, Publish, Read, PhoneFile, PhoneRedirect, Refusal>;

// The route of a request; `phoneApp` tells whether /phone/ is the web app.
Route route(boost::beast::http::verb method, std::string_view target, bool phoneApp);

}  // namespace torvo::RelayRoutes
