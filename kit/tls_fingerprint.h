// The SHA-256 fingerprint of a certificate in the form browsers show it: 32 upper-case hex
// pairs joined by ':'. torvo-relay prints it for the certificate it serves, and torvo-ctl
// doctor for the one the local relay presents, so that a person can compare the two with
// what the phone's browser shows. Pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace torvo {

// The fingerprint of the certificate whose DER encoding is `der`.
std::string tlsFingerprint(std::span<const std::uint8_t> der);

}  // namespace torvo
