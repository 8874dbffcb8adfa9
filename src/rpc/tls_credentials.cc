#include "rpc/tls_credentials.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/file.h"
#include "common/thread_name.h"
#include "grpcpp/security/server_credentials.h"
#include "logging/logger.h"
#include "rpc/openssl_util.h"
#include "rpc/tls_parsing.h"
#include "rpc/tls_platform.h"

namespace monitor::rpc {
namespace {

// TLS 1.2 suites in OpenSSL's names: ECDHE key exchange with AEAD ciphers only.
constexpr char kCipherSuites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";

// One PEM block: its type name, its headers, and the decoded bytes. The bytes are wiped and
// freed with the block.
struct PemBlock {
  std::string name;
  std::string header;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() { OPENSSL_clear_free(data, static_cast<size_t>(length)); }
};

// Reads the next PEM block of `bio` into `block`. Returns false at the end of the text, and an
// error for a block that is not well formed.
absl::StatusOr<bool> NextPemBlock(BIO* bio, PemBlock& block) {
  char* name = nullptr;
  char* header = nullptr;
  if (PEM_read_bio(bio, &name, &header, &block.data, &block.length) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return false;
    }
    return absl::InvalidArgumentError(TakeOpenSslError());
  }
  block.name = name;
  block.header = header;
  OPENSSL_free(name);
  OPENSSL_free(header);
  return true;
}

X509Ptr DecodeCertificate(const PemBlock& block) {
  const unsigned char* cursor = block.data;
  X509Ptr certificate(d2i_X509(nullptr, &cursor, block.length));
  if (certificate != nullptr && cursor != block.data + block.length) certificate.reset();
  return certificate;
}

absl::Status AppendPem(X509* certificate, std::string& out) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return absl::InternalError("encode certificate: " + TakeOpenSslError());
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  out.append(data, static_cast<size_t>(length));
  return absl::OkStatus();
}

// Password callback for key decoding: records that a password was asked for and refuses, so an
// encrypted key fails instead of prompting on the terminal.
int RefusePassword(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

// Decodes the certificate chain in `text`, read from `path`.
absl::Status ParseChain(const std::string& path, const std::string& text,
                        std::vector<X509Ptr>& chain, std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (true) {
    PemBlock block;
    absl::StatusOr<bool> next = NextPemBlock(bio.get(), block);
    if (!next.ok()) {
      return absl::InvalidArgumentError("certificate file " + path + " cannot be decoded: " +
                                        std::string(next.status().message()));
    }
    if (!*next) break;
    if (block.name != "CERTIFICATE") continue;
    X509Ptr certificate = DecodeCertificate(block);
    if (certificate == nullptr) {
      return absl::InvalidArgumentError("certificate " + std::to_string(chain.size() + 1) + " in " +
                                        path + " cannot be decoded: " + TakeOpenSslError());
    }
    if (absl::Status encoded = AppendPem(certificate.get(), pem); !encoded.ok()) return encoded;
    chain.push_back(std::move(certificate));
  }
  if (chain.empty()) return absl::InvalidArgumentError("no certificate found in " + path);
  return absl::OkStatus();
}

namespace {

// Decodes the first private key in `text`, read from `path`.
absl::StatusOr<PkeyPtr> ParsePrivateKey(const std::string& path, const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (true) {
    PemBlock block;
    absl::StatusOr<bool> next = NextPemBlock(bio.get(), block);
    if (!next.ok()) {
      return absl::InvalidArgumentError(
          "key file " + path + " cannot be decoded: " + std::string(next.status().message()));
    }
    if (!*next) break;
    if (!std::string_view(block.name).ends_with("PRIVATE KEY")) continue;
    // Decode this block alone, through a buffer that is wiped when freed.
    BioPtr single(BIO_new(BIO_s_secmem()));
    if (single == nullptr || PEM_write_bio(single.get(), block.name.c_str(), block.header.c_str(),
                                           block.data, block.length) <= 0) {
      return absl::InternalError("private key in " + path + ": " + TakeOpenSslError());
    }
    bool asked_for_password = false;
    PkeyPtr key(
        PEM_read_bio_PrivateKey(single.get(), nullptr, RefusePassword, &asked_for_password));
    if (key == nullptr) {
      if (asked_for_password || block.name == "ENCRYPTED PRIVATE KEY") {
        ERR_clear_error();
        return absl::InvalidArgumentError("the private key in " + path +
                                          " is encrypted; the server needs it unencrypted");
      }
      return absl::InvalidArgumentError("the private key in " + path +
                                        " cannot be decoded: " + TakeOpenSslError());
    }
    return key;
  }
  return absl::InvalidArgumentError("no private key found in " + path);
}

// Whether `certificate` may serve for client authentication: an extended key usage that names
// client authentication or any usage, or no extended key usage at all.
bool AllowsClientAuthentication(X509* certificate) {
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(certificate) & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

// Replaces OpenSSL's "SSL client" purpose check, which the TLS layer applies to every client
// certificate (and to the authorities between it and the trusted pool). OpenSSL's own check
// refuses a certificate marked for any usage (anyExtendedKeyUsage); this one accepts it.
// The client's own certificate (the one not checked as an authority) must also not be revoked.
int CheckClientPurpose(const X509_PURPOSE*, const X509* certificate, int must_be_ca) {
  X509* cert = const_cast<X509*>(certificate);
  if (!AllowsClientAuthentication(cert)) return 0;
  if (must_be_ca) return X509_check_ca(cert) != 0 ? 1 : 0;
  return RevokedAtHandshake(certificate) ? 0 : 1;
}

void InstallClientCertificateRule() {
  static std::once_flag once;
  std::call_once(once, [] {
    int index = X509_PURPOSE_get_by_id(X509_PURPOSE_SSL_CLIENT);
    X509_PURPOSE* purpose = index < 0 ? nullptr : X509_PURPOSE_get0(index);
    int trust = purpose != nullptr ? X509_PURPOSE_get_trust(purpose) : X509_TRUST_SSL_CLIENT;
    if (X509_PURPOSE_add(X509_PURPOSE_SSL_CLIENT, trust, 0, CheckClientPurpose, "SSL client",
                         "sslclient", nullptr) != 1) {
      // Without the rule, certificates marked for any usage would be refused: not safe to guess
      // around, and not something the program can run without.
      std::abort();
    }
  });
}

}  // namespace

absl::StatusOr<KeyPair> ParseKeyPair(const std::string& certificate_file,
                                     const std::string& chain_text, const std::string& key_file,
                                     const std::string& key_text) {
  std::vector<X509Ptr> chain;
  std::string chain_pem;
  if (absl::Status parsed = ParseChain(certificate_file, chain_text, chain, chain_pem);
      !parsed.ok()) {
    return parsed;
  }
  absl::StatusOr<PkeyPtr> key = ParsePrivateKey(key_file, key_text);
  if (!key.ok()) return key.status();
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError("the private key in " + key_file +
                                      " does not belong to the certificate in " + certificate_file);
  }
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return absl::InternalError("encode private key: " + TakeOpenSslError());
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return KeyPair(std::move(chain_pem), std::string(data, static_cast<size_t>(length)));
}

// Reads the whole file at `path` into `out`, moving the bytes so that no other copy is left (the
// key's text is wiped by its owner).
absl::Status ReadFileInto(const std::string& path, std::string& out) {
  absl::StatusOr<std::string> read = ReadFile(path);
  if (!read.ok()) return read.status();
  out = *std::move(read);
  return absl::OkStatus();
}

namespace {

// Every CERTIFICATE block of `text` that decodes, as PEM.
std::string ParseClientCaPool(const std::string& text) {
  std::string pem;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (true) {
    PemBlock block;
    absl::StatusOr<bool> next = NextPemBlock(bio.get(), block);
    if (!next.ok() || !*next) break;
    if (block.name != "CERTIFICATE" || !block.header.empty()) continue;
    X509Ptr certificate = DecodeCertificate(block);
    if (certificate == nullptr) {
      ERR_clear_error();
      continue;
    }
    (void)AppendPem(certificate.get(), pem);
  }
  ERR_clear_error();
  return pem;
}

// gRPC's server credentials over a certificate config fetcher: the TLS layer asks `certificates`
// at each new handshake whether its material changed, and a handshake that has begun (and so the
// connection it opens) keeps the material it started with.
class ReloadingServerCredentials final : public grpc::ServerCredentials {
 public:
  explicit ReloadingServerCredentials(std::shared_ptr<ServerCertificates> certificates)
      : certificates_(std::move(certificates)) {
    grpc_ssl_server_credentials_options* options =
        grpc_ssl_server_credentials_create_options_using_config_fetcher(
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY, &Fetch,
            certificates_.get());
    credentials_ = grpc_ssl_server_credentials_create_with_options(options);
  }
  ~ReloadingServerCredentials() override { grpc_server_credentials_release(credentials_); }
  ReloadingServerCredentials(const ReloadingServerCredentials&) = delete;
  ReloadingServerCredentials& operator=(const ReloadingServerCredentials&) = delete;

  // The server sets no metadata processor: client certificates are all it checks.
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& address, grpc_server* server) override {
    return grpc_server_add_http2_port(server, address.c_str(), credentials_);
  }

  static grpc_ssl_certificate_config_reload_status Fetch(
      void* certificates, grpc_ssl_server_certificate_config** config) {
    return static_cast<ServerCertificates*>(certificates)->FetchForTls(config);
  }

  const std::shared_ptr<ServerCertificates> certificates_;
  grpc_server_credentials* credentials_ = nullptr;
};
}  // namespace

void SetTransportDefaults() {
  SetEnvironmentDefault("GRPC_SSL_CIPHER_SUITES", kCipherSuites);
  SetEnvironmentDefault("GRPC_VERBOSITY", "NONE");
  InstallClientCertificateRule();
}

void SkipLockCycleChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key_pem_.data(), private_key_pem_.size()); }

absl::StatusOr<KeyPair> LoadKeyPair(const std::string& certificate_file,
                                    const std::string& key_file) {
  std::string chain_text;
  if (absl::Status read = ReadFileInto(certificate_file, chain_text); !read.ok()) return read;
  SecretText key_text;
  if (absl::Status read = ReadFileInto(key_file, key_text.get()); !read.ok()) return read;
  return ParseKeyPair(certificate_file, chain_text, key_file, key_text.get());
}

std::string LoadClientCaPool(const std::string& file, std::string* why_empty) {
  std::string text;
  if (absl::Status read = ReadFileInto(file, text); !read.ok()) {
    if (why_empty != nullptr) *why_empty = std::string(read.message());
    return "";
  }
  std::string pem = ParseClientCaPool(text);
  if (pem.empty() && why_empty != nullptr) {
    *why_empty = "client CA file " + file + " holds no certificate that can be decoded";
  }
  return pem;
}

ServerCertificates::ServerCertificates(KeyPair key_pair, std::string client_ca_pem,
                                       std::shared_ptr<const RevocationList> revocations) {
  Replace(std::move(key_pair), std::move(client_ca_pem), std::move(revocations));
}

absl::StatusOr<std::shared_ptr<const RevocationList>> LoadRevocationList(
    const std::string& crl_file, const std::string& client_ca_pem) {
  if (crl_file.empty()) return nullptr;
  std::string text;
  if (absl::Status read = ReadFileInto(crl_file, text); !read.ok()) return read;
  return RevocationList::Parse(crl_file, text, client_ca_pem);
}

absl::StatusOr<absl::Time> CertificateNotAfter(const std::string& certificate_chain_pem) {
  BioPtr bio(BIO_new_mem_buf(certificate_chain_pem.data(),
                             static_cast<int>(certificate_chain_pem.size())));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  std::tm end{};
  if (certificate == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &end) != 1) {
    return absl::InvalidArgumentError("certificate end of validity: " + TakeOpenSslError());
  }
  return absl::FromCivil(absl::CivilSecond(end.tm_year + 1900, end.tm_mon + 1, end.tm_mday,
                                           end.tm_hour, end.tm_min, end.tm_sec),
                         absl::UTCTimeZone());
}

void ServerCertificates::Replace(KeyPair key_pair, std::string client_ca_pem,
                                 std::shared_ptr<const RevocationList> revocations) {
  const absl::Time not_after =
      CertificateNotAfter(key_pair.certificate_chain_pem()).value_or(absl::InfinitePast());
  auto trust = std::make_shared<const ClientTrust>(client_ca_pem, revocations);
  auto material = std::make_shared<const Material>(std::move(key_pair), std::move(client_ca_pem),
                                                   not_after, std::move(trust));
  absl::MutexLock lock(&mu_);
  // Before the TLS layer can see the new pool: a handshake against it checks the new list.
  UseRevocationListAtHandshake(std::move(revocations));
  material_ = std::move(material);
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const ClientTrust> ServerCertificates::trust() {
  absl::MutexLock lock(&mu_);
  return material_->trust;
}

absl::Time ServerCertificates::certificate_not_after() {
  absl::MutexLock lock(&mu_);
  return material_->not_after;
}

grpc_ssl_certificate_config_reload_status ServerCertificates::FetchForTls(
    grpc_ssl_server_certificate_config** config) {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (generation == delivered_.load(std::memory_order_relaxed)) {
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
  }
  std::shared_ptr<const Material> material;
  {
    absl::MutexLock lock(&mu_);
    material = material_;
  }
  grpc_ssl_pem_key_cert_pair pair = {material->key_pair.private_key_pem().c_str(),
                                     material->key_pair.certificate_chain_pem().c_str()};
  // The TLS layer copies the texts. An empty pool is given as an empty text (gRPC aborts on none
  // when client certificates are required): every client then fails verification.
  *config = grpc_ssl_server_certificate_config_create(material->client_ca_pem.c_str(), &pair, 1);
  delivered_.store(generation, std::memory_order_relaxed);
  return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
}

std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(
    std::shared_ptr<ServerCertificates> certificates) {
  InstallClientCertificateRule();
  return std::make_shared<ReloadingServerCredentials>(std::move(certificates));
}

std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const KeyPair& key_pair,
                                                               const std::string& client_ca_pem) {
  return MakeServerCredentials(std::make_shared<ServerCertificates>(
      KeyPair(key_pair.certificate_chain_pem(), key_pair.private_key_pem()), client_ca_pem));
}

std::shared_ptr<grpc::ServerCredentials> MakeFixedServerCredentials(
    const KeyPair& key_pair, const std::string& client_ca_pem) {
  InstallClientCertificateRule();
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = client_ca_pem;
  options.pem_key_cert_pairs.push_back(
      {key_pair.private_key_pem(), key_pair.certificate_chain_pem()});
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::SslServerCredentials(options);
  OPENSSL_cleanse(options.pem_key_cert_pairs.front().private_key.data(),
                  options.pem_key_cert_pairs.front().private_key.size());
  return credentials;
}

}  // namespace monitor::rpc
