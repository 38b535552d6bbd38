/*
 * Hashes the DER bytes with OpenSSL's SHA-256 and writes each digest byte as two upper-case hex
 * digits, with ':' between bytes; a failed digest throws std::runtime_error.
 */
#include "kit/tls_fingerprint.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace torvo {

std::string tlsFingerprint(std::span<const std::uint8_t> der) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace torvo
