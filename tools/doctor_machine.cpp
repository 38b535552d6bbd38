/*
 * Implements the doctor's probes against the running Linux machine, with every path coming from
 * `places_`. Service questions run systemctl as a child process and read its printed words, and
 * `execStartArguments` and `optionValue` turn ExecStart text into words and option values. The
 * other probes use the kernel or libraries directly: stat on the socket, a blocking app-socket
 * request, an sd-bus property read, libcurl with OpenSSL for health and certificate checks, the
 * resolver with interface addresses, and an ethtool ioctl. Failures come back as absent values,
 * error text or enum states rather than exceptions.
 */
#include "tools/doctor_machine.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/console_user.h"
#include "kit/ascii.h"
#include "kit/ntfy_client.h"
#include "kit/tls_fingerprint.h"
#include "model/model.h"
#include "platform/linux/wired_interfaces.h"
#include "setup/tool_runner.h"

namespace torvo::Doctor {
namespace {

namespace fs = std::filesystem;

// Five seconds, set as the bus's method-call timeout so a logind that never answers fails the
// check instead of stalling the doctor.
constexpr std::uint64_t busCallLimitMicroseconds = 5'000'000;

// The first line of a tool's answer without surrounding blanks; nothing when it said nothing.
std::optional<std::string> firstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  const auto begin = line.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::nullopt;
  return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

// An empty name when the password database has no entry for `uid`, as `User::name` documents.
std::string userName(std::uint32_t uid) {
  const auto found = account(uid);
  return found ? found->name : "";
}

// OPENSSL_free is a macro, so this function gives unique_ptr a deleter whose address can be taken.
void freeOpenSSL(unsigned char* memory) { OPENSSL_free(memory); }

// Deleter for the logind bus: flushes anything queued, closes the connection and drops the
// reference.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// Turns transport failures into the doctor's few words. Only timeout, connect and TLS failures get
// their own wording; the other kinds fall through to the error's own text.
std::string describe(const TransportError& error) {
  switch (error.kind()) {
    case TransportError::Kind::timedOut:
      return "no answer within " + std::to_string(LocalMachine::relayTimeout) + " seconds";
    case TransportError::Kind::cannotConnect:
      return std::string("cannot connect: ") + error.what();
    case TransportError::Kind::tls:
      return std::string("TLS failed: ") + error.what();
    case TransportError::Kind::cancelled:
    case TransportError::Kind::tooLarge:
    case TransportError::Kind::failed:
      break;
  }
  return error.what();
}

}  // namespace

// The first folder in `unitFolders` order that holds the file wins. An error while looking, such
// as a folder that cannot be read, counts as not found.
std::optional<fs::path> LocalMachine::unitFile(std::string_view name) const {
  std::error_code ignored;
  for (const auto& folder : places_.unitFolders) {
    if (fs::exists(folder / name, ignored)) return folder / name;
  }
  return std::nullopt;
}

// Absent when the first line of the output is blank.
std::optional<std::string> LocalMachine::systemctl(const std::string& verb, std::string_view unit) const {
  // Both verbs asked print their answer whatever their exit status ("disabled" exits 1,
  // "inactive" exits 3), so only the printed word counts.
  return firstLine(
      ToolRunner::capture(places_.systemctl.string(), {verb, std::string(unit)}, systemctlTimeout).output);
}

// Feeds the text of `systemctl show --property=ExecStart --value` to the parser below; absent when
// no command could be found in it.
std::optional<std::vector<std::string>> LocalMachine::unitArguments(std::string_view unit) const {
  return execStartArguments(
      ToolRunner::capture(places_.systemctl.string(),
                          {"show", "--property=ExecStart", "--value", std::string(unit)},
                          systemctlTimeout)
          .output);
}

// The unit file is searched for even without systemd. enabled, active and returnsToSleep stay
// absent unless the runtime folder shows systemd is running. returnsToSleep is true unless the
// exact word "--no-return-to-sleep" is among the arguments.
ServiceState LocalMachine::service() {
  ServiceState state;
  std::error_code ignored;
  state.systemdRunning = fs::is_directory(places_.systemdRuntime, ignored);
  state.unitFile = unitFile(unitName);
  if (!state.systemdRunning) return state;
  state.enabled = systemctl("is-enabled", unitName);
  state.active = systemctl("is-active", unitName);
  if (const auto arguments = unitArguments(unitName)) {
    state.returnsToSleep =
        std::find(arguments->begin(), arguments->end(), "--no-return-to-sleep") ==
        arguments->end();
  }
  return state;
}

// None unless systemd is running and the relay's unit file sits in one of the unit folders.
std::optional<RelayService> LocalMachine::relayService() {
  std::error_code ignored;
  if (!fs::is_directory(places_.systemdRuntime, ignored) || !unitFile(relayUnitName)) return std::nullopt;
  RelayService service;
  service.active = systemctl("is-active", relayUnitName);
  if (const auto arguments = unitArguments(relayUnitName)) {
    service.tlsListen = optionValue(*arguments, "--listen-tls");
  }
  return service;
}

// The first occurrence wins. An option that is the last word has no value and is passed over. Only
// the two-word form "--listen-tls HOST:PORT" is recognised, not "--listen-tls=HOST:PORT".
std::optional<std::string> LocalMachine::optionValue(const std::vector<std::string>& arguments,
                                                     const std::string& option) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == option && i + 1 < arguments.size()) return arguments[i + 1];
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> LocalMachine::execStartArguments(
    const std::string& shown) {
  // systemd lists a unit's commands in order, and a drop-in that resets ExecStart= leaves only
  // its own; the last one is what starts the service.
  static constexpr std::string_view key = "argv[]=";
  std::optional<std::string_view> last;
  std::string_view rest = shown;
  // For example, the line "{ path=/usr/bin/a ; argv[]=/usr/bin/a --no-return-to-sleep ;
  // ignore_errors=no ; … }" gives "/usr/bin/a --no-return-to-sleep". An argv[] line with no
  // following " ; " is skipped.
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    // The min keeps the final line, which has no newline after it, from removing past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto at = line.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view command = line.substr(at + key.size());
    const auto end = command.find(" ; ");
    if (end == std::string_view::npos) continue;
    last = command.substr(0, end);
  }
  if (!last) return std::nullopt;

  // The program's name comes first; systemctl joins the words without quoting them.
  std::vector<std::string> words;
  std::string_view command = *last;
  // Splits on single spaces and drops the empty words that doubled spaces leave. Because nothing
  // is quoted, an argument that contains spaces comes back as several words.
  while (!command.empty()) {
    const auto space = command.find(' ');
    const std::string_view word = command.substr(0, space);
    if (!word.empty()) words.emplace_back(word);
    command.remove_prefix(space == std::string_view::npos ? command.size() : space + 1);
  }
  // What remains are the arguments alone. A command that was only a program name gives an empty
  // vector, not an absent one.
  if (!words.empty()) words.erase(words.begin());
  return words;
}

// stat follows a symlink to the socket itself. Any stat failure, whether the file is missing or
// cannot be looked at, gives none.
std::optional<User> LocalMachine::socketOwner() {
  struct stat info {};
  if (::stat(places_.socket.c_str(), &info) != 0) return std::nullopt;
  return User{info.st_uid, userName(info.st_uid)};
}

// Sends a single GetStatus request and blocks the calling thread for up to `socketTimeout`.
AgentClient::Result LocalMachine::agentStatus() {
  return AgentClient::blockingSend(AppRequest{AppRequests::GetStatus{}}, places_.socket,
                                   socketTimeout);
}

// PreparingForSleep is read only to prove that login1 answers on the system bus; its value is
// thrown away.
Outcome LocalMachine::logind() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return std::unexpected("cannot open the system bus: " + std::string(std::strerror(-r)));
  const std::unique_ptr<sd_bus, BusUnref> bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), busCallLimitMicroseconds);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int preparing = 0;
  r = sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PreparingForSleep", &error,
                                  'b', &preparing);
  if (r >= 0) return {};
  // The bus error's own message is preferred, with the negative return code's strerror as the
  // fallback. The text is copied before the error is freed on the next line.
  std::string reason = error.message != nullptr ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  return std::unexpected(std::move(reason));
}

WakeClock::Probe LocalMachine::wakeClock() { return WakeClock::probe(places_.rtc); }

// Parsing with exceptions off yields a discarded value for malformed JSON, and
// `DevicesFile::fromJSON` then decides whether anything usable is there. An empty devices path, a
// file that cannot be opened or an empty relay all give none.
std::optional<std::string> LocalMachine::agentRelay() {
  if (places_.devices.empty()) return std::nullopt;
  std::ifstream file(places_.devices);
  if (!file) return std::nullopt;
  const auto json = nlohmann::json::parse(file, nullptr, false);
  const auto devices = DevicesFile::fromJSON(json);
  if (!devices || devices->relay.empty()) return std::nullopt;
  return devices->relay;
}

// Each call builds a fresh session with an empty topic and a cancel token that nothing triggers. A
// reply that is not healthy is reported by its HTTP status, and anything thrown is turned into its
// text.
Outcome LocalMachine::relayHealth(const std::string& relay) {
  try {
    const NtfyClient client(relay, "", std::make_shared<const HttpSession>());
    const HttpCancel cancel;
    const auto health = client.health(relayTimeout, cancel);
    if (!health) return std::unexpected(describe(health.error()));
    if (health->healthy()) return {};
    return std::unexpected("HTTP status " + std::to_string(health->status));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Cheap name comparisons come before the resolver. For example, host name "Box.lan" gives mine
// "box.lan" and short "box", so "BOX.local" lowercases to "box.local", equals short + ".local",
// and matches.
bool LocalMachine::onThisMachine(const std::string& host) {
  if (host.empty()) return false;
  const std::string name = Ascii::lowerCase(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  std::array<char, 256> own{};
  // Passing size − 1 into the zero-filled array keeps a terminator even when the host name is
  // truncated.
  if (::gethostname(own.data(), own.size() - 1) == 0) {
    const std::string mine = Ascii::lowerCase(own.data());
    const std::string shortName = mine.substr(0, mine.find('.'));
    // The `mine.empty()` guard stops an empty host name from making ".local" count as this
    // machine.
    if (!mine.empty() && (name == mine || name == shortName || name == shortName + ".local")) return true;
  }

  // Every address the name stands for, compared with loopback and the interfaces' own.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that cannot be resolved is not this machine.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  ifaddrs* interfaces = nullptr;
  // If interfaces cannot be listed, only the loopback tests below can still match.
  if (::getifaddrs(&interfaces) != 0) interfaces = nullptr;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(interfaces, ::freeifaddrs);
  // Compares the addresses alone; ports and IPv6 scope ids are ignored.
  const auto sameAddress = [](const sockaddr* a, const sockaddr* b) {
    if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
      return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                                &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr);
    }
    return false;
  };
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const sockaddr* one = address->ai_addr;
    if (one->sa_family == AF_INET &&
        (ntohl(reinterpret_cast<const sockaddr_in*>(one)->sin_addr.s_addr) >> 24) == 127) {
      return true;
    }
    if (one->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(one)->sin6_addr)) {
      return true;
    }
    for (const ifaddrs* interface = interfaces; interface != nullptr; interface = interface->ifa_next) {
      if (sameAddress(one, interface->ifa_addr)) return true;
    }
  }
  return false;
}

// CONNECT_ONLY stops after the TLS handshake, and NOPROXY "*" connects to `hostPort` directly.
// NOSIGNAL keeps the timeout from relying on signals.
std::expected<std::string, std::string> LocalMachine::certificateFingerprint(const std::string& hostPort) {
  CURL* raw = curl_easy_init();
  if (raw == nullptr) return std::unexpected("libcurl could not start");
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(raw, curl_easy_cleanup);
  const std::string url = "https://" + hostPort + "/";
  // Only the handshake, and the certificate is taken to be shown, not trusted: a person
  // compares its fingerprint.
  curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(raw, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(raw, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(raw, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(raw, CURLOPT_TIMEOUT, static_cast<long>(relayTimeout));
  curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L);
  const CURLcode done = curl_easy_perform(raw);
  if (done != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(done)));
  curl_certinfo* chain = nullptr;
  if (curl_easy_getinfo(raw, CURLINFO_CERTINFO, &chain) != CURLE_OK || chain == nullptr ||
      chain->num_of_certs < 1) {
    return std::unexpected("it presented no certificate");
  }
  static constexpr std::string_view pemKey = "Cert:";
  // certinfo[0] is the server's own certificate, the first in the chain libcurl reports.
  for (const curl_slist* item = chain->certinfo[0]; item != nullptr; item = item->next) {
    const std::string_view entry(item->data);
    if (!entry.starts_with(pemKey)) continue;
    const std::string pem(entry.substr(pemKey.size()));
    // The PEM text is read back into an X509 and re-encoded as DER, because the fingerprint is
    // taken over the DER bytes.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    // A certificate that cannot be parsed or encoded ends the search with the error below.
    if (!certificate) break;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) break;
    const std::unique_ptr<unsigned char, decltype(&freeOpenSSL)> owned(der, freeOpenSSL);
    return tlsFingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  }
  return std::unexpected("its certificate could not be read");
}

User LocalMachine::currentUser() {
  const std::uint32_t uid = ::getuid();
  return {uid, userName(uid)};
}

std::optional<User> LocalMachine::consoleUser() {
  const auto uid = consoleUID();
  if (!uid) return std::nullopt;
  return User{*uid, userName(*uid)};
}

// One entry per name from `WiredInterfaces::names`, in the order it returns them.
std::vector<WiredInterface> LocalMachine::wiredInterfaces() {
  std::vector<WiredInterface> interfaces;
  for (const auto& name : WiredInterfaces::names(places_.net)) {
    interfaces.push_back(readWakeOnLan(name));
  }
  return interfaces;
}

WiredInterface LocalMachine::readWakeOnLan(const std::string& name) {
  WiredInterface result{.name = name};
  // IFNAMSIZ counts the terminator. Names of IFNAMSIZ − 1 bytes or fewer fit the zeroed ifr_name
  // with its nul intact.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    result.detail = "not a valid interface name";
    return result;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.detail = std::string("no socket for the request: ") + std::strerror(errno);
    return result;
  }
  ethtool_wolinfo wol{};
  wol.cmd = ETHTOOL_GWOL;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_data = reinterpret_cast<char*>(&wol);
  const int r = ::ioctl(fd, SIOCETHTOOL, &request);
  // errno is saved first because close could overwrite it.
  const int error = errno;
  ::close(fd);
  // Only the no-support and permission errors get their own states. Any other error leaves
  // `unreadable` with the system's reason in `detail`.
  if (r != 0) {
    if (error == EOPNOTSUPP) {
      result.wakeOnLan = WakeOnLan::notSupported;
    } else if (error == EPERM || error == EACCES) {
      result.wakeOnLan = WakeOnLan::needsRoot;
    } else {
      result.detail = std::strerror(error);
    }
    return result;
  }
  // Support is checked first, so an interface that offers other wake kinds but not magic packets
  // reports notSupported.
  if ((wol.supported & WAKE_MAGIC) == 0) {
    result.wakeOnLan = WakeOnLan::notSupported;
  } else {
    result.wakeOnLan = (wol.wolopts & WAKE_MAGIC) != 0 ? WakeOnLan::on : WakeOnLan::off;
  }
  return result;
}

}  // namespace torvo::Doctor
