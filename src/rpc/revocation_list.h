#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::rpc {

// The client certificates that the operator's certificate revocation lists (tls.crl-file) name:
// each listed certificate by its issuer's name and its serial number. Immutable once made;
// thread-safe to read.
class RevocationList final {
 public:
  // Decodes every X509 CRL block of `text`, read from the file `path`, and checks each against
  // the authorities of `client_ca_pem` (the client CA pool as PEM): one of them must have the
  // CRL's issuer as its subject and verify the CRL's signature. Fails, with a text that names the
  // file, when a block does not decode (a truncated file among them), when no CRL is found, or
  // when a CRL is signed by no authority of the pool. A CRL past its next update is taken: see
  // next_update().
  static absl::StatusOr<std::shared_ptr<const RevocationList>> Parse(
      const std::string& path, const std::string& text, const std::string& client_ca_pem);

  // Whether `certificate` is listed by a CRL of its issuer.
  bool Lists(const X509* certificate) const;

  // The earliest next update of the CRLs, when the first of them should have been replaced;
  // InfiniteFuture when none gives one.
  absl::Time next_update() const { return next_update_; }
  size_t size() const { return revoked_.size(); }
  const std::string& path() const { return path_; }

 private:
  RevocationList() = default;

  std::string path_;
  absl::flat_hash_set<std::string> revoked_;  // issuer name (DER) followed by serial (DER)
  absl::Time next_update_ = absl::InfiniteFuture();
};

// The list the TLS layer checks every client certificate against at its handshake, for the whole
// process (OpenSSL's purpose check, through which the check runs, has no per-server state); none
// by default. Thread-safe.
void UseRevocationListAtHandshake(std::shared_ptr<const RevocationList> list);
bool RevokedAtHandshake(const X509* certificate);

// One line for the log when `list` is past its next update at `now`; empty otherwise.
std::string PastNextUpdate(const RevocationList& list, absl::Time now);

}  // namespace monitor::rpc
