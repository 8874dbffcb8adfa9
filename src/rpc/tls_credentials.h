#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/monotonic.h"
#include "grpc/grpc_security.h"
#include "grpcpp/security/server_credentials.h"
#include "rpc/client_trust.h"
#include "rpc/revocation_list.h"

namespace monitor::rpc {

// Environment the gRPC runtime reads once, at its first use, set here unless the operator set it:
//   GRPC_SSL_CIPHER_SUITES  the six ECDHE suites with AEAD ciphers for TLS 1.2
//   GRPC_VERBOSITY          NONE: the runtime's own diagnostics (a line on standard error for
//                           every refused handshake) stay off
// Also installs the client certificate rule (see MakeServerCredentials). Call from main before
// any other thread exists.
void SetTransportDefaults();

// The gRPC runtime's locks are absl::Mutex, and Debian's Abseil is built with its lock-order
// cycle check on: every lock taken and released on a call's path updates a process-wide graph of
// lock orders under a global lock, some 5% of the server's processor time per call. The check
// is for finding lock-order faults in tests, which keep it. Call from main, as above.
void SkipLockCycleChecks();

// The server's certificate chain and private key, decoded and checked to belong together,
// re-encoded as PEM for the TLS layer. The key's text is wiped when the pair is destroyed and
// never appears in an error or a log line.
class KeyPair final {
 public:
  KeyPair(std::string certificate_chain_pem, std::string private_key_pem)
      : certificate_chain_pem_(std::move(certificate_chain_pem)),
        private_key_pem_(std::move(private_key_pem)) {}
  ~KeyPair();
  KeyPair(KeyPair&& other) = default;
  KeyPair& operator=(KeyPair&& other) = delete;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  const std::string& certificate_chain_pem() const { return certificate_chain_pem_; }
  const std::string& private_key_pem() const { return private_key_pem_; }

 private:
  std::string certificate_chain_pem_;
  std::string private_key_pem_;
};

// Builds the key pair from the PEM files `certificate_file` (every CERTIFICATE block, in order:
// the server's own certificate first, then intermediates) and `key_file` (its first private key
// block; an encrypted key is refused, never prompted for). Fails, with a text that names the
// file, when a file cannot be read, holds no certificate or no key, a block cannot be decoded,
// or the key does not belong to the first certificate.
absl::StatusOr<KeyPair> LoadKeyPair(const std::string& certificate_file,
                                    const std::string& key_file);

// The trusted client CA pool as PEM: every CERTIFICATE block of `file` that decodes. Other
// blocks, certificates that do not decode, and a file that cannot be read leave nothing in the
// pool; with an empty pool every client fails verification at the handshake. When the pool is
// empty and `why_empty` is given, it receives the reason, naming the file.
std::string LoadClientCaPool(const std::string& file, std::string* why_empty = nullptr);

// When the first certificate of `certificate_chain_pem` (the server's own) stops being valid.
absl::StatusOr<absl::Time> CertificateNotAfter(const std::string& certificate_chain_pem);

// The material the server's TLS layer presents and verifies with: the key pair, the client CA
// pool and the revocation list (none: no revocation). Replace swaps it for later handshakes; a
// connection's handshake keeps what it used, and trust() tells whether its certificate would
// still be taken. The revocation list is also the one the process's handshakes check (see
// UseRevocationListAtHandshake). Thread-safe.
class ServerCertificates final {
 public:
  ServerCertificates(KeyPair key_pair, std::string client_ca_pem,
                     std::shared_ptr<const RevocationList> revocations = nullptr);
  ServerCertificates(const ServerCertificates&) = delete;
  ServerCertificates& operator=(const ServerCertificates&) = delete;

  void Replace(KeyPair key_pair, std::string client_ca_pem,
               std::shared_ptr<const RevocationList> revocations = nullptr);

  // Whom the material in use trusts, and a number that changes with each Replace (a cheap
  // look whether trust() may have changed).
  std::shared_ptr<const ClientTrust> trust();
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // When the server certificate in use stops being valid; InfinitePast when it cannot be told.
  absl::Time certificate_not_after();

  // For the TLS layer, at each new handshake: the material as a new `config` when it changed
  // since the last call, else "unchanged".
  grpc_ssl_certificate_config_reload_status FetchForTls(
      grpc_ssl_server_certificate_config** config);

 private:
  struct Material {
    KeyPair key_pair;
    std::string client_ca_pem;
    absl::Time not_after;
    std::shared_ptr<const ClientTrust> trust;
  };

  absl::Mutex mu_;
  std::shared_ptr<const Material> material_ ABSL_GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};  // Replace calls so far
  std::atomic<uint64_t> delivered_{0};   // the generation last handed to the TLS layer
};

// Server credentials that present the key pair of `certificates` (as it is at each handshake),
// require a client certificate and verify it against the client CA pool. A client certificate
// must chain to the pool, be within its validity period and allow client authentication: an
// extended key usage of client authentication or of any usage, or none at all.
std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(
    std::shared_ptr<ServerCertificates> certificates);
// The same with material that never changes.
std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const KeyPair& key_pair,
                                                               const std::string& client_ca_pem);
// Credentials fixed at start, outside the certificate fetcher, for an empty `client_ca_pem`
// (which gRPC's fetcher cannot take when client certificates are required): the server runs and
// every client is refused.
std::shared_ptr<grpc::ServerCredentials> MakeFixedServerCredentials(
    const KeyPair& key_pair, const std::string& client_ca_pem);

// The revocation list of `crl_file` for the client CA pool `client_ca_pem` (see
// RevocationList::Parse); null when `crl_file` is empty.
absl::StatusOr<std::shared_ptr<const RevocationList>> LoadRevocationList(
    const std::string& crl_file, const std::string& client_ca_pem);

}  // namespace monitor::rpc
