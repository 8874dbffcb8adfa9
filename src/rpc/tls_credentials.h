#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "grpcpp/security/server_credentials.h"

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

// Server credentials that present `key_pair`, require a client certificate and verify it
// against `client_ca_pem`. A client certificate must chain to the pool, be within its validity
// period and allow client authentication: an extended key usage of client authentication or of
// any usage, or none at all.
std::shared_ptr<grpc::ServerCredentials> MakeServerCredentials(const KeyPair& key_pair,
                                                               const std::string& client_ca_pem);

}  // namespace monitor::rpc
