/*
 * Checks the self-signed pair this module makes, and its rule for replacing a pair, by running the
 * openssl command-line tool on files written into a fresh temporary folder. Each test has its own
 * TempDir, so no files are left after the test. The replacement test reuses one folder for all its
 * cases, and each case overwrites both files before loading.
 */
#include "relay_server/tls_files.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <fstream>
#include <string>

#include "tests/test_support.h"

namespace torvo {
namespace {

// The openssl program's exit status for `args` on `certificate`.
int opensslSays(const std::string& certificate, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "x509", "-noout", "-in", certificate};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = test::run(argv);
  // The name checks report a mismatch as text ("does NOT match"), so that text counts as status 1,
  // the same as a failed -checkend. Any other run keeps the tool's exit status.
  return run.out.find("does NOT match") != std::string::npos ? 1 : run.status;
}

class TlsFilesTest : public testing::Test {
 protected:
  void put(const TlsFiles::Pair& pair) {
    std::ofstream(paths_.certificate) << pair.certificatePem;
    std::ofstream(paths_.key) << pair.keyPem;
  }

  test::TempDir dir_;
  // Both paths lie in the test's own temporary folder and do not exist until a test writes them,
  // which is what makes loadOrMakeSelfSigned make a new pair.
  TlsFiles::Paths paths_{(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
  std::int64_t now_ = std::time(nullptr);
};

TEST_F(TlsFilesTest, MadeCertificateCarriesTheMachineNamesForAServer) {
  const auto names = TlsFiles::machineNames();
  const auto made = TlsFiles::loadOrMakeSelfSigned(paths_, names, now_);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->made);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const bool address = name.find_first_not_of("0123456789.:") == std::string::npos;
    EXPECT_EQ(opensslSays(paths_.certificate, {address ? "-checkip" : "-checkhost", name}), 0);
  }
  EXPECT_EQ(opensslSays(paths_.certificate, {"-checkhost", "relay.example"}), 1);
  // With selfSignedDays at 825, the certificate still holds 824 days from now but not 826. The
  // one-day margin on each side keeps both checks clear of the start an hour before now.
  EXPECT_EQ(opensslSays(paths_.certificate, {"-checkend", std::to_string(824 * 86400)}), 0);
  EXPECT_EQ(opensslSays(paths_.certificate, {"-checkend", std::to_string(826 * 86400)}), 1);
  const auto text = test::run({"/usr/bin/openssl", "x509", "-noout", "-text", "-in", paths_.certificate}).out;
  for (const auto* part : {"CA:FALSE", "TLS Web Server Authentication", "prime256v1"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
}

TEST_F(TlsFilesTest, ReplacesOnlyItsOwnCertificateNearItsEnd) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    bool replaced;
  };
  // renewDays is 30. A 60-day pair is kept. A 20-day pair is remade, and so is one that ended 90
  // days ago (made 100 days back for 10 days). A pair made directly by the openssl tool ends in 5
  // days but is left as is, because this module did not make it.
  const std::vector<Case> cases = {
      {"ours, far from its end", [&] { put(TlsFiles::makeSelfSigned({"localhost"}, now_, 60)); }, false},
      {"ours, within 30 days of its end", [&] { put(TlsFiles::makeSelfSigned({"localhost"}, now_, 20)); }, true},
      {"ours, expired", [&] { put(TlsFiles::makeSelfSigned({"localhost"}, now_ - 100 * 86400, 10)); }, true},
      {"an administrator's, within 30 days of its end",
       [&] {
         const auto made = test::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", paths_.key, "-out",
                                      paths_.certificate, "-days", "5", "-subj", "/CN=admin"});
         ASSERT_EQ(made.status, 0) << made.err;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    const auto before = TlsFiles::load(paths_);
    ASSERT_TRUE(before) << before.error();
    const auto loaded = TlsFiles::loadOrMakeSelfSigned(paths_, {"localhost"}, now_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->made, c.replaced);
    EXPECT_EQ(!loaded->replaced.empty(), c.replaced);
    // A replaced pair shows a new fingerprint; a kept pair keeps the fingerprint that load read
    // before.
    EXPECT_EQ(loaded->pair.fingerprint != before->fingerprint, c.replaced);
    const auto after = TlsFiles::load(paths_);
    ASSERT_TRUE(after);
    // The returned pair is the one now on disk, so a fresh load gives the same fingerprint.
    EXPECT_EQ(after->fingerprint, loaded->pair.fingerprint);
  }
}

}  // namespace
}  // namespace torvo
