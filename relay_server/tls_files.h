// The certificate and private key torvo-relay serves https with. `load` reads a pair of PEM
// files and checks it (readable, PEM, the key belongs to the certificate);
// `loadOrMakeSelfSigned` first makes a self-signed pair at those paths when neither file
// exists, and replaces a pair it made once when that certificate is about to expire, so that
// a browser's one-time exception and a compared fingerprint stay valid across starts. It never
// overwrites a file it did not make. Errors are values naming the file. Safe from any thread
// (each call has files of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace torvo::TlsFiles {

struct Paths {
  std::string certificate;
  std::string key;
};

struct Pair {
  std::string certificatePem;  // the certificate, then any chain after it
  std::string keyPem;
  std::string fingerprint;  // of the certificate, as tlsFingerprint gives it
};

struct Loaded {
  Pair pair;
  bool made = false;     // a self-signed pair was made at the paths
  std::string replaced;  // when one of ours was replaced: why (empty otherwise)
};

// Days a self-signed certificate is valid (the longest Apple's devices accept for a server),
// and how close to its end one is replaced at start.
inline constexpr int selfSignedDays = 825;
inline constexpr int renewDays = 30;

// Reads and checks the pair at `paths`.
std::expected<Pair, std::string> load(const Paths& paths);

// `load`, after making a self-signed pair for `names` at `paths` when neither file exists, or
// remaking one this module made whose certificate expires within `renewDays` of `now` (Unix
// seconds). One file without the other is an error.
std::expected<Loaded, std::string> loadOrMakeSelfSigned(const Paths& paths,
                                                       const std::vector<std::string>& names,
                                                       std::int64_t now);

// The names a self-signed certificate is made for: "localhost", 127.0.0.1 and ::1, the host
// name and its ".local" name (the host name is left out when it is not a valid DNS name).
std::vector<std::string> machineNames();

// A self-signed ECDSA P-256 pair for `names` (DNS names or IP addresses) valid from an hour
// before `now` for `days` days, for a server only (CA:FALSE, serverAuth).
Pair makeSelfSigned(const std::vector<std::string>& names, std::int64_t now, int days);

}  // namespace torvo::TlsFiles
