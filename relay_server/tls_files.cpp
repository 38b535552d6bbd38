/*
 * Reads the https listener's PEM certificate and private key, checks that the key belongs to the
 * certificate, and computes the certificate's fingerprint, or makes a self-signed ECDSA P-256 pair
 * and writes it to disk. loadOrMakeSelfSigned insists on both files or neither. It makes a pair
 * when neither exists, remakes one this module made when it expires within renewDays, and
 * otherwise returns what it loaded. After making a pair it reads the files back through load, so
 * the returned pair is what is on disk. Load errors come back as strings in std::expected, while
 * makeSelfSigned throws runtime_error, which makeAt turns into an error string.
 */
#include "relay_server/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "kit/tls_fingerprint.h"

namespace torvo::TlsFiles {
namespace {

// The organization of every certificate this module makes: how a later start tells its own
// self-signed certificate (which it may replace) from one an administrator put there.
constexpr const char* madeBy = "torvo-relay self-signed";

// A deleter that takes the free function as a template argument. Each unique_ptr alias below
// releases its OpenSSL object with the matching *_free, and the deleter itself holds no state.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using ExtendedUsePtr = std::unique_ptr<EXTENDED_KEY_USAGE, Freer<EXTENDED_KEY_USAGE_free>>;

// OpenSSL calls here report success as 1. On anything else the error queue is emptied before
// throwing, so no stale error surfaces in a later OpenSSL call on this thread.
void check(int ok, const char* what) {
  if (ok != 1) {
    ERR_clear_error();
    throw std::runtime_error(std::string("cannot make a certificate: ") + what);
  }
}

// Refuses to ask for a pass phrase: an encrypted key is not one the relay can use unattended.
int noPassphrase(char*, int, int, void*) { return 0; }

// The whole file is read into a string. Failing to open gives an error that includes strerror, and
// a read failure partway gives an error without it.
std::expected<std::string, std::string> readFile(const std::string& path, const char* what) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot read the " + std::string(what) + " " + path + ": " +
                                    std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(file), {}};
  if (file.bad()) return std::unexpected("cannot read the " + std::string(what) + " " + path);
  return text;
}

struct Parsed {
  X509Ptr certificate;
  std::string fingerprint;
};

// Only the first PEM certificate is read, so any chain after it is accepted and ignored. The
// fingerprint is taken over that certificate's DER encoding.
std::expected<Parsed, std::string> parseCertificate(const std::string& pem, const std::string& path) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!certificate) return std::unexpected(path + " is not a PEM certificate");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once hashed.
  const int length = i2d_X509(certificate.get(), &der);
  if (length <= 0) return std::unexpected(path + " is not a PEM certificate");
  auto fingerprint = tlsFingerprint({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return Parsed{std::move(certificate), std::move(fingerprint)};
}

// Keeps the parsed X509 beside the PEM pair, because the expiry and origin checks in
// loadOrMakeSelfSigned need the certificate object, which Pair does not hold.
struct Checked {
  Pair pair;
  X509Ptr certificate;
};

// Both files are read before either is parsed, so a missing file is reported before a malformed
// one. An encrypted key fails at PEM_read_bio_PrivateKey, because noPassphrase supplies no phrase.
std::expected<Checked, std::string> loadChecked(const Paths& paths) {
  auto certificatePem = readFile(paths.certificate, "certificate");
  if (!certificatePem) return std::unexpected(certificatePem.error());
  auto keyPem = readFile(paths.key, "private key");
  if (!keyPem) return std::unexpected(keyPem.error());
  auto parsed = parseCertificate(*certificatePem, paths.certificate);
  if (!parsed) return std::unexpected(parsed.error());
  BioPtr bio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  if (!key) return std::unexpected(paths.key + " is not an unencrypted PEM private key");
  // Compares the certificate's public key with the private key, catching a certificate and key
  // taken from different pairs.
  if (X509_check_private_key(parsed->certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("the private key in " + paths.key +
                           " does not belong to the certificate in " + paths.certificate);
  }
  return Checked{{std::move(*certificatePem), std::move(*keyPem), std::move(parsed->fingerprint)},
                 std::move(parsed->certificate)};
}

// Whether this module made `certificate`: signed by its own key, with our organization as
// subject and issuer. (X509_check_issued would refuse it: a server certificate may not sign.)
bool madeHere(X509* certificate) {
  // A self-signed check: the subject equals the issuer and the signature verifies under the
  // certificate's own public key. Any failure from X509_verify is cleared on the next line.
  const bool selfSigned =
      X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0 &&
      X509_verify(certificate, X509_get0_pubkey(certificate)) == 1;
  ERR_clear_error();
  if (!selfSigned) return false;
  // The organization is copied into a 256-byte buffer, and it must equal madeBy exactly. A
  // certificate with no organization gives a length of at most 0 and counts as not made here.
  std::array<char, 256> organization{};
  const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate),
                                               NID_organizationName, organization.data(),
                                               static_cast<int>(organization.size()));
  return length > 0 && std::string(organization.data(), static_cast<std::size_t>(length)) == madeBy;
}

// Writes `text` with `mode` to a new temporary file beside `path` and returns its name.
std::expected<std::string, std::string> writeTemporary(const std::string& path,
                                                       const std::string& text, mode_t mode) {
  // mkstemp replaces the six X's with a unique suffix and creates the file, so the temporary sits
  // in the same folder as `path` and the later rename stays on one filesystem.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected("cannot write " + path + ": " + std::strerror(errno));
  // The first error wins: once `error` is set, no further write or fsync runs, and the close
  // result is only kept when nothing failed before. A write interrupted with EINTR is simply
  // retried.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // fsync pushes the contents to disk before the rename, so the name never points at a file whose
  // data was not yet written.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path + ": " + std::strerror(error));
  }
  return temporary;
}

// Makes a pair and puts it at `paths`: both files are written whole beside their places
// first, then renamed into them, so that a failure leaves the old files (or none) in place.
std::expected<void, std::string> makeAt(const Paths& paths, const std::vector<std::string>& names,
                                        std::int64_t now) {
  Pair pair;
  try {
    pair = makeSelfSigned(names, now, selfSignedDays);
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
  const auto key = writeTemporary(paths.key, pair.keyPem, 0600);
  if (!key) return std::unexpected(key.error());
  const auto certificate = writeTemporary(paths.certificate, pair.certificatePem, 0644);
  if (!certificate) {
    ::unlink(key->c_str());
    return std::unexpected(certificate.error());
  }
  // The key is renamed into place first, then the certificate.
  for (const auto& [from, to] : {std::pair{*key, paths.key}, std::pair{*certificate, paths.certificate}}) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int error = errno;
      ::unlink(key->c_str());
      ::unlink(certificate->c_str());
      return std::unexpected("cannot write " + to + ": " + std::strerror(error));
    }
  }
  // Syncing each file's folder makes the renames themselves durable. An empty parent path means
  // the current directory, and a folder that cannot be opened is skipped silently.
  for (const auto& file : {paths.key, paths.certificate}) {
    const auto folder = std::filesystem::path(file).parent_path();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

// Accepts only names made of dot-separated labels of 1 to 63 letters, digits or hyphens, at most
// 253 characters in all. For example, "box.lan" passes, while "a..b", ".box" and "my_box" fail.
bool validDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// A name that a2i_IPADDRESS reads as an IPv4 or IPv6 address becomes an IP entry. Anything else
// becomes a DNS entry. The set0 calls hand the value to the entry, and the push hands the entry to
// the stack, which NamesPtr frees.
void addName(GENERAL_NAMES* names, const std::string& name) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  ERR_clear_error();
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (entry == nullptr) throw std::runtime_error("cannot make a certificate: out of memory");
  if (address != nullptr) {
    GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      GENERAL_NAME_free(entry);
      throw std::runtime_error("cannot make a certificate: out of memory");
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
  }
  sk_GENERAL_NAME_push(names, entry);
}

// The mem BIO's bytes are copied into the returned string before the BIO is freed. Captureless
// lambdas convert to the function pointer `write`.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(write(bio.get(), object), "PEM encoding");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// A plain load that drops the X509 object and returns only the PEM texts and the fingerprint.
std::expected<Pair, std::string> load(const Paths& paths) {
  auto checked = loadChecked(paths);
  if (!checked) return std::unexpected(checked.error());
  return std::move(checked->pair);
}

std::expected<Loaded, std::string> loadOrMakeSelfSigned(const Paths& paths,
                                                       const std::vector<std::string>& names,
                                                       std::int64_t now) {
  std::error_code error;
  const bool haveCertificate = std::filesystem::exists(paths.certificate, error);
  const bool haveKey = std::filesystem::exists(paths.key, error);
  // Exactly one existing file is an error, so a lone certificate or key is never overwritten by a
  // made pair.
  if (haveCertificate != haveKey) {
    const auto& present = haveCertificate ? paths.certificate : paths.key;
    const auto& missing = haveCertificate ? paths.key : paths.certificate;
    return std::unexpected(present + " exists but " + missing +
                           " does not; give both files, or remove " + present +
                           " to have a self-signed pair made");
  }
  Loaded loaded;
  if (!haveCertificate) {
    if (auto made = makeAt(paths, names, now); !made) return std::unexpected(made.error());
    loaded.made = true;
  } else {
    auto checked = loadChecked(paths);
    if (!checked) return std::unexpected(checked.error());
    // `soon` is now plus renewDays days in seconds. X509_cmp_time below 0 means notAfter falls
    // before it. Only certificates that madeHere recognizes are replaced, so an administrator's
    // certificate is returned even when it is close to expiry.
    time_t soon = static_cast<time_t>(now + std::int64_t{renewDays} * 24 * 60 * 60);
    if (madeHere(checked->certificate.get()) &&
        X509_cmp_time(X509_get0_notAfter(checked->certificate.get()), &soon) < 0) {
      if (auto made = makeAt(paths, names, now); !made) return std::unexpected(made.error());
      loaded.made = true;
      loaded.replaced = "the self-signed certificate " + paths.certificate + " expires within " +
                        std::to_string(renewDays) + " days";
    } else {
      loaded.pair = std::move(checked->pair);
      return loaded;
    }
  }
  // Reached only after a pair was made. Reading the files back returns exactly what was written,
  // with its fingerprint.
  auto pair = load(paths);
  if (!pair) return std::unexpected(pair.error());
  loaded.pair = std::move(*pair);
  return loaded;
}

std::vector<std::string> machineNames() {
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  std::array<char, HOST_NAME_MAX + 1> host{};
  // Passing one byte less than the zeroed array keeps a terminating NUL even if the name is
  // truncated.
  if (::gethostname(host.data(), host.size() - 1) != 0) return names;
  const std::string name(host.data());
  if (!validDnsName(name) || name == "localhost") return names;
  names.push_back(name);
  // The part before the first dot gets ".local" appended: "box.lan" adds "box.local", and "box"
  // adds "box.local" too. A name already ending in ".local" adds nothing more.
  const auto shortName = name.substr(0, name.find('.'));
  if (!name.ends_with(".local")) names.push_back(shortName + ".local");
  return names;
}

Pair makeSelfSigned(const std::vector<std::string>& names, std::int64_t now, int days) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "no P-256 key");
  X509Ptr certificate(X509_new());
  check(certificate != nullptr, "out of memory");
  X509* x = certificate.get();
  check(X509_set_version(x, X509_VERSION_3), "version");

  // A 16-byte random serial.
  std::array<unsigned char, 16> serial{};
  check(RAND_bytes(serial.data(), static_cast<int>(serial.size())), "no random serial");
  // Clearing the top bit keeps the DER integer from reading as negative. Setting bit 6 keeps the
  // first byte non-zero, so the serial is always encoded in full 16 bytes.
  serial[0] &= 0x7F;  // a positive number
  serial[0] |= 0x40;  // of full length
  std::unique_ptr<BIGNUM, Freer<BN_free>> number(BN_bin2bn(serial.data(), serial.size(), nullptr));
  check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x)) != nullptr, "serial");

  // notBefore is set an hour before `now`, and notAfter is `days` days after that same moment.
  // With 825 days, the certificate ends 825 days minus one hour after `now`.
  time_t from = static_cast<time_t>(now - 60 * 60);
  check(X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, &from) != nullptr, "validity");
  check(X509_time_adj_ex(X509_getm_notAfter(x), days, 0, &from) != nullptr, "validity");

  X509_NAME* subject = X509_get_subject_name(x);
  const auto text = [](const char* value) { return reinterpret_cast<const unsigned char*>(value); };
  // The organization madeBy is what madeHere later looks for, so changing it stops renewal of
  // existing self-signed pairs.
  check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, text(madeBy), -1, -1, 0), "name");
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, text("torvo-relay"), -1, -1, 0), "name");
  check(X509_set_issuer_name(x, subject), "issuer");
  check(X509_set_pubkey(x, key.get()), "public key");

  NamesPtr alternatives(sk_GENERAL_NAME_new_null());
  for (const auto& name : names) addName(alternatives.get(), name);
  check(X509_add1_ext_i2d(x, NID_subject_alt_name, alternatives.get(), 0, 0), "subjectAltName");
  // Marks the certificate as not a CA, and the key usage below allows only digitalSignature, as an
  // ECDSA server key needs. The extended key usage limits it to server authentication.
  BASIC_CONSTRAINTS constraints{};
  constraints.ca = 0;
  check(X509_add1_ext_i2d(x, NID_basic_constraints, &constraints, 1, 0), "basicConstraints");
  std::unique_ptr<ASN1_BIT_STRING, Freer<ASN1_BIT_STRING_free>> usage(ASN1_BIT_STRING_new());
  check(usage && ASN1_BIT_STRING_set_bit(usage.get(), 0, 1), "keyUsage");  // digitalSignature
  check(X509_add1_ext_i2d(x, NID_key_usage, usage.get(), 1, 0), "keyUsage");
  ExtendedUsePtr extended(sk_ASN1_OBJECT_new_null());
  check(extended && sk_ASN1_OBJECT_push(extended.get(), OBJ_nid2obj(NID_server_auth)) > 0, "extendedKeyUsage");
  check(X509_add1_ext_i2d(x, NID_ext_key_usage, extended.get(), 0, 0), "extendedKeyUsage");
  // Signed with its own key under SHA-256, which makes subject, issuer and signature agree for
  // madeHere.
  check(X509_sign(x, key.get(), EVP_sha256()) > 0, "signing");

  Pair pair;
  pair.certificatePem = pemOf([](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); }, x);
  pair.keyPem = pemOf(
      [](BIO* bio, void* object) {
        // No cipher and no pass phrase, so the key is written unencrypted, as loadChecked
        // requires.
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0,
                                        nullptr, nullptr);
      },
      key.get());
  // The fingerprint uses the same DER-based tlsFingerprint as parseCertificate, so a made pair and
  // its reloaded files report the same value.
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  check(length > 0, "DER encoding");
  pair.fingerprint = tlsFingerprint({der, static_cast<std::size_t>(length)});
  OPENSSL_free(der);
  return pair;
}

}  // namespace torvo::TlsFiles
