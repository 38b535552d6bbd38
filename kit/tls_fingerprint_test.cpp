/*
 * Builds a throwaway self-signed certificate with the openssl program for an EC P-256 key and for
 * an RSA 2048-bit key, converts each to DER, and checks that tlsFingerprint of the DER bytes
 * equals the SHA-256 fingerprint the program prints.
 */
#include "kit/tls_fingerprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace torvo {
namespace {

// Certificates made and fingerprinted by the openssl program, compared with ours over the DER
// form that the same program wrote.
TEST(TlsFingerprint, MatchesTheOpensslProgram) {
  test::TempDir dir;
  const auto pem = (dir / "cert.pem").string();
  const auto der = (dir / "cert.der").string();
  // The key text is spliced into a shell command, so the EC case's -pkeyopt option rides along
  // with -newkey.
  for (const std::string key : {"ec -pkeyopt ec_paramgen_curve:P-256", "rsa:2048"}) {
    SCOPED_TRACE(key);
    const auto made = test::run({"/bin/sh", "-c",
                                 "openssl req -x509 -newkey " + key + " -nodes -keyout '" +
                                     (dir / "key.pem").string() + "' -out '" + pem +
                                     "' -days 2 -subj /CN=fingerprint-test"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(test::run({"/usr/bin/openssl", "x509", "-in", pem, "-outform", "DER", "-out", der}).status, 0);
    const auto shown = test::run({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The fingerprint follows the '='. Its 95 characters are 32 pairs of hex digits plus 31
    // colons, which leaves out the trailing newline.
    const auto expected = shown.out.substr(shown.out.find('=') + 1, 95);

    const auto bytes = test::readFile(der);
    ASSERT_FALSE(bytes.empty());
    const std::vector<std::uint8_t> encoded(bytes.begin(), bytes.end());
    EXPECT_EQ(tlsFingerprint(encoded), expected);
  }
}

}  // namespace
}  // namespace torvo
