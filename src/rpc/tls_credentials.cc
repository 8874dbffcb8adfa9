#include "rpc/tls_credentials.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "common/file.h"
#include "grpcpp/security/server_credentials.h"
#include "rpc/tls_platform.h"

namespace monitor::rpc {
namespace {

// TLS 1.2 suites in OpenSSL's names: ECDHE key exchange with AEAD ciphers only.
constexpr char kCipherSuites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A string whose bytes are wiped when it goes away: for texts that hold the private key.
class SecretText final {
 public:
  SecretText() = default;
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

// The reason of the most recent OpenSSL error of this thread, and the thread's error queue
// emptied, so that no stale entry misleads a later TLS call on this thread.
std::string TakeOpenSslError() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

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

absl::Status LoadChain(const std::string& path, std::vector<X509Ptr>& chain, std::string& pem) {
  absl::StatusOr<std::string> read = ReadFile(path);
  if (!read.ok()) return read.status();
  const std::string& text = *read;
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

absl::StatusOr<PkeyPtr> LoadPrivateKey(const std::string& path) {
  SecretText text;
  absl::StatusOr<std::string> read = ReadFile(path);
  if (!read.ok()) return read.status();
  text.get() = *std::move(read);
  BioPtr bio(BIO_new_mem_buf(text.get().data(), static_cast<int>(text.get().size())));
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
int CheckClientPurpose(const X509_PURPOSE*, const X509* certificate, int must_be_ca) {
  X509* cert = const_cast<X509*>(certificate);
  if (!AllowsClientAuthentication(cert)) return 0;
  if (must_be_ca) return X509_check_ca(cert) != 0 ? 1 : 0;
  return 1;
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

void SetTransportDefaults() {
  SetEnvironmentDefault("GRPC_SSL_CIPHER_SUITES", kCipherSuites);
  SetEnvironmentDefault("GRPC_VERBOSITY", "NONE");
  InstallClientCertificateRule();
}

void SkipLockCycleChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

KeyPair::~KeyPair() { OPENSSL_cleanse(private_key_pem_.data(), private_key_pem_.size()); }

absl::StatusOr<KeyPair> LoadKeyPair(const std::string& certificate_file,
                                    const std::string& key_file) {
  std::vector<X509Ptr> chain;
  std::string chain_pem;
  if (absl::Status loaded = LoadChain(certificate_file, chain, chain_pem); !loaded.ok()) {
    return loaded;
  }
  absl::StatusOr<PkeyPtr> key = LoadPrivateKey(key_file);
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

std::string LoadClientCaPool(const std::string& file, std::string* why_empty) {
  std::string pem;
  absl::StatusOr<std::string> read = ReadFile(file);
  if (!read.ok()) {
    if (why_empty != nullptr) *why_empty = std::string(read.status().message());
    return pem;
  }
  const std::string& text = *read;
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
  if (pem.empty() && why_empty != nullptr) {
    *why_empty = "client CA file " + file + " holds no certificate that can be decoded";
  }
  return pem;
}

std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const KeyPair& key_pair,
                                                               const std::string& client_ca_pem) {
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
