// The command line of torvo-relay (see `usage` and `help`), read into the relay server's
// options. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_server/relay_server.h"

namespace torvo::RelayServerOptions {

inline constexpr std::string_view usage =
    "usage: torvo-relay [--listen HOST:PORT] [--keepalive SECONDS] [--max-streams N]\n"
    "                   [--max-connections N] [--max-client-connections N]\n"
    "                   [--topic-messages N] [--topic-bytes BYTES] [--cache-messages N]\n"
    "                   [--cache-bytes BYTES] [--stream-backlog BYTES] [--phone-dir DIR]";

// What --help prints after the usage line.
inline constexpr std::string_view help =
    "A small relay of the ntfy kind for a local network and for tests: publish (POST /TOPIC),\n"
    "poll and stream (GET /TOPIC/json), health (GET /v1/health), CORS for browsers. Messages\n"
    "stay in memory for 12 hours at most, within the caps below (the oldest go first). Prints\n"
    "\"listening on http://HOST:PORT\" once bound and serves until SIGINT or SIGTERM.\n"
    "  --listen HOST:PORT   the address to serve (default 127.0.0.1:0; port 0 picks a free\n"
    "                       port; an IPv6 host in brackets)\n"
    "  --keepalive SECONDS  seconds between keep-alive events on open streams (default 45)\n"
    "  --max-streams N      streams open at once; one more is refused with 429 (default 256)\n"
    "  --max-connections N  connections open at once; one more is answered 429 and closed\n"
    "                       (default 512, lowered to fit the limit of open files)\n"
    "  --max-client-connections N\n"
    "                       connections open at once from one client address (an IPv6\n"
    "                       client by its /64 prefix; default 30)\n"
    "  --topic-messages N   messages kept per topic (default 1000)\n"
    "  --topic-bytes BYTES  bytes of messages kept per topic (default 1M)\n"
    "  --cache-messages N   messages kept in all (default 20000)\n"
    "  --cache-bytes BYTES  bytes of messages kept in all (default 16M)\n"
    "  --stream-backlog BYTES\n"
    "                       a stream whose client falls this far behind the messages of its\n"
    "                       topic is closed (default 1M)\n"
    "  --phone-dir DIR      serve the phone web app in DIR: GET /phone/ is DIR/index.html,\n"
    "                       /phone/PATH a file under DIR (no dot files, nothing outside DIR);\n"
    "                       every /phone/ path is then the web app, so the topic \"phone\"\n"
    "                       cannot be used\n"
    "  --help               print this text\n"
    "BYTES is a number with an optional K, M or G (times 1024, 1024^2, 1024^3); byte caps are\n"
    "at least 4096, the largest message. A connection closes after 60 seconds without a\n"
    "request, and a stream or answer when one write takes over 20 seconds.\n";

// Whether the arguments ask for the help text ("--help" or "-h" anywhere).
bool wantsHelp(const std::vector<std::string>& args);

// The options for these arguments (without the program name), or nothing when they are not
// understood. HOST may be an IPv6 address in brackets; PORT 0 picks a free port.
std::optional<RelayServer::Options> parse(const std::vector<std::string>& args);

// The host as it appears in a URL: IPv6 addresses in brackets.
std::string hostForURL(const std::string& host);

}  // namespace torvo::RelayServerOptions
