// The command line of torvo-relay (see `usage` and `help`), read into the relay server's
// options and the certificate files of its https listener. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay_server/relay_server.h"
#include "relay_server/tls_files.h"

namespace torvo::RelayServerOptions {

inline constexpr std::string_view usage =
    "usage: torvo-relay [--listen HOST:PORT] [--keepalive SECONDS] [--max-streams N]\n"
    "                   [--listen-tls HOST:PORT --tls-cert FILE --tls-key FILE\n"
    "                   [--tls-self-signed]]\n"
    "                   [--max-connections N] [--max-client-connections N]\n"
    "                   [--topic-messages N] [--topic-bytes BYTES] [--cache-messages N]\n"
    "                   [--cache-bytes BYTES] [--stream-backlog BYTES] [--phone-dir DIR]";

// What --help prints after the usage line.
inline constexpr std::string_view help =
    "A small relay of the ntfy kind for a local network and for tests: publish (POST /TOPIC),\n"
    "poll and stream (GET /TOPIC/json), health (GET /v1/health), CORS for browsers. Messages\n"
    "stay in memory for 12 hours at most, within the caps below (the oldest go first). Prints\n"
    "\"listening on http://HOST:PORT\" (and \"listening on https://HOST:PORT\" with the\n"
    "certificate's \"certificate SHA-256 fingerprint: AB:CD:...\") once bound and serves until\n"
    "SIGINT or SIGTERM.\n"
    "  --listen HOST:PORT   the address to serve plain http on (default 127.0.0.1:0 when no\n"
    "                       --listen-tls is given; port 0 picks a free port; an IPv6 host in\n"
    "                       brackets)\n"
    "  --listen-tls HOST:PORT\n"
    "                       the address to serve https on (TLS 1.2 and later), alone or beside\n"
    "                       --listen: the same topics and caps on both\n"
    "  --tls-cert FILE      the certificate for https in PEM (any chain after it)\n"
    "  --tls-key FILE       its private key in PEM, unencrypted\n"
    "  --tls-self-signed    when neither FILE exists, make a self-signed pair there (ECDSA\n"
    "                       P-256, for localhost, 127.0.0.1 and this machine's names, valid\n"
    "                       825 days) and reuse it at later starts; one made so is made anew\n"
    "                       when it expires within 30 days. Prints \"made a self-signed\n"
    "                       certificate: FILE\" when it makes one\n"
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

// What the command line asks for: the server's options (the https listener's certificate and
// key not read yet) and, with --listen-tls, where they are.
struct Command {
  RelayServer::Options server;
  std::optional<TlsFiles::Paths> tlsFiles;
  bool selfSigned = false;
};

// The command for these arguments (without the program name), or nothing when they are not
// understood. HOST may be an IPv6 address in brackets; PORT 0 picks a free port.
std::optional<Command> parse(const std::vector<std::string>& args);

// The host as it appears in a URL: IPv6 addresses in brackets.
std::string hostForURL(const std::string& host);

}  // namespace torvo::RelayServerOptions
