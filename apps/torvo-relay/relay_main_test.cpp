// torvo-relay as a process: its output lines, a round trip through it over http and https, its
// exit, its answers with few file descriptors, and the certificate files it makes, reuses or
// refuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kit/ntfy_client.h"
#include "relay_server/relay_test_connection.h"
#include "relay_server/tls_files.h"
#include "tests/test_support.h"

namespace torvo {
namespace {

// torvo-relay started with its standard output on a pipe; with `fileLimit`, under that limit
// of open files.
class RelayProcess {
 public:
  // The pipe's write end becomes the child's standard output and both ends are then closed in the
  // child; the parent closes its write end so reads see end of file once the relay exits.
  explicit RelayProcess(const std::vector<std::string>& args, rlim_t fileLimit = 0) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // A fileLimit of 0 leaves the inherited limit; otherwise the soft and hard limits are both
      // set to it.
      if (fileLimit > 0) {
        const rlimit limit{.rlim_cur = fileLimit, .rlim_max = fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      const auto path = test::program("torvo-relay").string();
      // The pointers stay valid until execv, which returns only on failure; the child then exits
      // with 127.
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
  }

  // pid_ is -1 after stop or a failed fork, so only a relay still running is killed with SIGKILL
  // and reaped.
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  // The next line of standard output (without its line feed).
  std::string nextLine() {
    std::string line;
    char c = 0;
    while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Sends `signal` and returns the exit status.
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137 and never equals a
    // clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

TEST(TorvoRelay, AnnouncesItsAddressServesAndStopsOnSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // Port 0 lets the system choose; the announced line must carry the real port.
    RelayProcess relay({"--listen", "127.0.0.1:0", "--keepalive", "2"});
    const auto line = relay.nextLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on (http://127\.0\.0\.1:(\d+)))")))
        << line;
    EXPECT_NE(match[2], "0");

    // match[1] is the whole URL and match[2] only its port.
    NtfyClient client(match[1], "demo-topic", std::make_shared<const HttpSession>());
    HttpCancel cancel;
    const auto id = client.publish("through the process", cancel);
    ASSERT_TRUE(id);
    // A fresh relay's topic holds only the event just published.
    const auto events = client.poll(NtfySince::all(), cancel);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, *id);
    EXPECT_EQ(events[0].message, "through the process");

    EXPECT_EQ(relay.stop(signal), 0);
  }
}

TEST(TorvoRelay, RefusesUnknownArgumentsAndUnusableAddresses) {
  // "--port" is not an option, so the usage goes to standard error with status 64.
  const auto usage = test::run({test::program("torvo-relay").string(), "--port", "80"});
  EXPECT_EQ(usage.status, 64);
  EXPECT_NE(usage.err.find("usage: torvo-relay [--listen HOST:PORT] [--keepalive SECONDS]"),
            std::string::npos);
  // --help is checked before parsing, so the unusable "--listen x" does not stop it printing help
  // and exiting 0.
  const auto help = test::run({test::program("torvo-relay").string(), "--listen", "x", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: torvo-relay", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--keepalive SECONDS"), std::string::npos);
  // The address parses, so the failure comes from starting the server: status 1, not the usage
  // status 64.
  const auto unbindable =
      test::run({test::program("torvo-relay").string(), "--listen", "192.0.2.1:0"});
  EXPECT_EQ(unbindable.status, 1);
  EXPECT_NE(unbindable.err.find("cannot listen on 192.0.2.1:0"), std::string::npos);
}

TEST(TorvoRelay, KeepsAnsweringWithAllItsFileDescriptorsAsked) {
  // The service's limit is far above this; 160 makes the flood below cheap.
  RelayProcess relay({"--listen", "127.0.0.1:0", "--keepalive", "3600"}, 160);
  std::smatch match;
  const auto line = relay.nextLine();
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))")))
      << line;
  const int port = std::stoi(match[1]);

  // Streams from eight addresses, each below its own cap, as many as the relay has descriptors.
  std::vector<std::unique_ptr<test::RelayConnection>> flood;
  for (int i = 0; i < 160; ++i) {
    flood.push_back(std::make_unique<test::RelayConnection>(
        port, test::RelayConnection::Setup{.from = "127.0.2." + std::to_string(1 + i % 8)}));
    flood.back()->send(test::relayRequest("/flood-" + std::to_string(i) + "/json"));
  }
  // Another client is still answered: served, or refused with the error document.
  const auto health = [port] {
    test::RelayConnection connection(port, {.from = "127.0.0.2"});
    connection.send(test::relayRequest("/v1/health"));
    return connection.answer();
  };
  const auto during = health();
  // While descriptors run short, a 429 is accepted provided its body is the error document with
  // "http":429.
  EXPECT_TRUE(during.status == 200 || during.status == 429) << during.status;
  if (during.status == 429) {
    EXPECT_NE(during.body.find("\"http\":429"), std::string::npos) << during.body;
  }

  // Dropping the flood closes its connections; the relay then has five seconds to answer the
  // health route with 200 again.
  flood.clear();
  int status = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       status != 200 && std::chrono::steady_clock::now() < deadline;) {
    status = health().status;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(relay.stop(SIGTERM), 0);
}

// What a run of the relay with an https listener printed before it was stopped.
struct TlsRun {
  std::string https;  // the port, from "listening on https://127.0.0.1:PORT"
  std::string fingerprint;
  std::string made;  // the file named by "made a self-signed certificate: FILE", if any
};

// Runs the relay on both listeners with a self-signed pair at `certificate` and `key` (made by
// this run when `makes`), checks that both answer with the same topics, and stops it.
TlsRun runOverBoth(const std::string& certificate, const std::string& key, bool makes,
                   const std::string& topic) {
  // --tls-self-signed is passed on both runs; it makes a pair only when the files are absent.
  RelayProcess relay({"--listen", "127.0.0.1:0", "--listen-tls", "127.0.0.1:0", "--tls-cert",
                      certificate, "--tls-key", key, "--tls-self-signed"});
  std::smatch match;
  TlsRun run;
  const auto http = relay.nextLine();
  EXPECT_TRUE(std::regex_match(http, match, std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"))) << http;
  // A failed regex_match leaves match empty, so a missing line gives port 0 here instead of an
  // exception from stoi.
  const int httpPort = match.empty() ? 0 : std::stoi(match[1]);
  const auto https = relay.nextLine();
  EXPECT_TRUE(std::regex_match(https, match, std::regex(R"(listening on https://127\.0\.0\.1:(\d+))"))) << https;
  run.https = match.empty() ? "" : match[1].str();
  const auto fingerprint = relay.nextLine();
  // 32 uppercase hex bytes joined by colons, the length of a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(fingerprint, match,
                               std::regex(R"(certificate SHA-256 fingerprint: ((?:[0-9A-F]{2}:){31}[0-9A-F]{2}))")))
      << fingerprint;
  run.fingerprint = match.empty() ? "" : match[1].str();
  if (makes) {
    const auto made = relay.nextLine();
    EXPECT_EQ(made.rfind("made a self-signed certificate: ", 0), 0u) << made;
    // The file name is everything after the first ": ".
    run.made = made.substr(made.find(": ") + 2);
  }
  // The self-signed certificate file is the only trust, so this connects only if the relay serves
  // that exact certificate.
  test::RelayConnection secured(std::stoi(run.https), {.trust = certificate});
  EXPECT_TRUE(secured.connected());
  secured.send(test::relayPost(topic, "over https"));
  EXPECT_EQ(secured.answer().status, 200);
  test::RelayConnection plain(httpPort);
  // The message posted over https is read back over plain http, so both listeners serve the same
  // topics.
  plain.send(test::relayRequest("/" + topic + "/json?poll=1&since=all"));
  EXPECT_NE(plain.answer().body.find("\"message\":\"over https\""), std::string::npos);
  EXPECT_EQ(relay.stop(SIGTERM), 0);
  return run;
}

TEST(TorvoRelay, MakesASelfSignedPairOnceAndServesItAgainLater) {
  test::TempDir dir;
  const auto certificate = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  const auto first = runOverBoth(certificate, key, true, "first-run");
  EXPECT_EQ(first.made, certificate);
  struct stat certificateStat {};
  struct stat keyStat {};
  ASSERT_EQ(::stat(certificate.c_str(), &certificateStat), 0);
  ASSERT_EQ(::stat(key.c_str(), &keyStat), 0);
  // Masking with 07777 keeps only the permission bits: the certificate is readable by all, the key
  // only by its owner.
  EXPECT_EQ(certificateStat.st_mode & 07777, 0644u);
  EXPECT_EQ(keyStat.st_mode & 07777, 0600u);
  // The openssl program reads the same fingerprint from the file.
  const auto shown = test::run({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", certificate});
  // The leading "=" and trailing line feed make the match cover the whole fingerprint openssl
  // prints.
  EXPECT_NE(shown.out.find("=" + first.fingerprint + "\n"), std::string::npos) << shown.out;
  const auto certificateText = test::readFile(certificate);
  const auto keyText = test::readFile(key);

  // makes is false, so no "made" line is expected, and both files must be byte for byte unchanged.
  const auto second = runOverBoth(certificate, key, false, "second-run");
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(test::readFile(certificate), certificateText);
  EXPECT_EQ(test::readFile(key), keyText);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Sorted so the comparison does not depend on directory order.
  EXPECT_EQ(names, (std::vector<std::string>{"cert.pem", "key.pem"}));  // no temporary files left
}

TEST(TorvoRelay, RefusesCertificateFilesItCannotUse) {
  test::TempDir dir;
  const auto path = [&dir](const std::string& name) { return (dir / name).string(); };
  // Two unrelated pairs, so other-key.pem cannot belong to cert.pem.
  const auto pair = TlsFiles::makeSelfSigned({"localhost"}, std::time(nullptr), 30);
  const auto other = TlsFiles::makeSelfSigned({"localhost"}, std::time(nullptr), 30);
  std::ofstream(path("cert.pem")) << pair.certificatePem;
  std::ofstream(path("key.pem")) << pair.keyPem;
  std::ofstream(path("other-key.pem")) << other.keyPem;
  std::ofstream(path("text.pem")) << "not a certificate\n";
  std::ofstream(path("lone-cert.pem")) << pair.certificatePem;
  std::ofstream(path("lone-key.pem")) << pair.keyPem;

  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    bool selfSigned;
    std::string message;
  };
  // Half a pair is refused even with --tls-self-signed; without it, absent files are refused
  // instead of being made.
  const std::vector<Case> cases = {
      {"a certificate without its key", "lone-cert.pem", "absent-key.pem", true,
       path("lone-cert.pem") + " exists but " + path("absent-key.pem") + " does not"},
      {"a key without its certificate", "absent-cert.pem", "lone-key.pem", true,
       path("lone-key.pem") + " exists but " + path("absent-cert.pem") + " does not"},
      {"no files and no leave to make them", "absent-cert.pem", "absent-key.pem", false,
       "cannot read the certificate " + path("absent-cert.pem")},
      {"a certificate that is not PEM", "text.pem", "key.pem", false, path("text.pem") + " is not a PEM certificate"},
      {"a key that is not PEM", "cert.pem", "text.pem", true, path("text.pem") + " is not an unencrypted PEM private key"},
      {"a key of another certificate", "cert.pem", "other-key.pem", false,
       "the private key in " + path("other-key.pem") + " does not belong to the certificate in " + path("cert.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {test::program("torvo-relay").string(), "--listen-tls", "127.0.0.1:0",
                                     "--tls-cert", path(c.certificate), "--tls-key", path(c.key)};
    if (c.selfSigned) argv.push_back("--tls-self-signed");
    const auto run = test::run(argv);
    EXPECT_EQ(run.status, 1);
    // The message must begin standard error; more text may follow it.
    EXPECT_EQ(run.err.rfind("torvo-relay: " + c.message, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Nothing was made or overwritten.
  EXPECT_FALSE(std::filesystem::exists(path("absent-key.pem")));
  EXPECT_FALSE(std::filesystem::exists(path("absent-cert.pem")));
  EXPECT_EQ(test::readFile(path("lone-cert.pem")), pair.certificatePem);
  EXPECT_EQ(test::readFile(path("lone-key.pem")), pair.keyPem);
}

}  // namespace
}  // namespace torvo
