// torvo-relay: a small relay of the ntfy kind on the local network, over http, https or both.
// Usage: see RelayServerOptions::usage, or --help.
// Prints "listening on http://HOST:PORT" and "listening on https://HOST:PORT" once bound (with
// the certificate's fingerprint after them), then serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "relay_server/relay_server.h"
#include "relay_server/relay_server_options.h"
#include "relay_server/tls_files.h"

namespace {

// Reads (or, with --tls-self-signed, makes) the https listener's certificate and key into
// `command`; the error names the file.
std::expected<torvo::TlsFiles::Loaded, std::string> loadTls(torvo::RelayServerOptions::Command& command) {
  std::expected<torvo::TlsFiles::Loaded, std::string> loaded;
  if (command.selfSigned) {
    loaded = torvo::TlsFiles::loadOrMakeSelfSigned(*command.tlsFiles, torvo::TlsFiles::machineNames(),
                                                   std::time(nullptr));
  } else if (auto pair = torvo::TlsFiles::load(*command.tlsFiles)) {
    loaded->pair = std::move(*pair);
  } else {
    loaded = std::unexpected(pair.error());
  }
  if (loaded) {
    command.server.tls->certificatePem = loaded->pair.certificatePem;
    command.server.tls->keyPem = loaded->pair.keyPem;
  }
  return loaded;
}

}  // namespace

int main(int argc, char** argv) {
  namespace Options = torvo::RelayServerOptions;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (Options::wantsHelp(args)) {
    std::cout << Options::usage << "\n\n" << Options::help;
    return 0;
  }
  auto command = Options::parse(args);
  if (!command) {
    std::cerr << Options::usage << "\n";
    return 64;
  }
  std::expected<torvo::TlsFiles::Loaded, std::string> tls;
  if (command->tlsFiles) {
    tls = loadTls(*command);
    if (!tls) {
      std::cerr << "torvo-relay: " << tls.error() << "\n";
      return 1;
    }
    if (!tls->replaced.empty()) std::cerr << "torvo-relay: made anew: " << tls->replaced << "\n";
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the server's threads inherit the mask
  std::signal(SIGPIPE, SIG_IGN);

  const auto& options = command->server;
  torvo::RelayServer server(options);
  try {
    server.start();
  } catch (const std::exception& error) {
    std::cerr << "torvo-relay: " << error.what() << "\n";
    return 1;
  }
  const auto ports = server.ports();
  if (ports.http) {
    std::cout << "listening on http://" << Options::hostForURL(options.host) << ":" << *ports.http
              << "\n";
  }
  if (ports.https) {
    std::cout << "listening on https://" << Options::hostForURL(options.tls->host) << ":"
              << *ports.https << "\n"
              << "certificate SHA-256 fingerprint: " << tls->pair.fingerprint << "\n";
    if (tls->made) std::cout << "made a self-signed certificate: " << command->tlsFiles->certificate << "\n";
  }
  std::cout << std::flush;

  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  return 0;
}
