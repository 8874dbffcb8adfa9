#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

#include "rpc/peer_certificate.h"
#include "rpc/revocation_list.h"

namespace monitor::rpc {

// Whom the server trusts at one moment: the client CA pool and the revocation list (none: no
// revocation) in use. Immutable once made; thread-safe.
class ClientTrust final {
 public:
  ClientTrust(const std::string& client_ca_pem, std::shared_ptr<const RevocationList> revocations);
  ~ClientTrust();
  ClientTrust(const ClientTrust&) = delete;
  ClientTrust& operator=(const ClientTrust&) = delete;

  // Whether the certificate of a connection, verified at its handshake, would still be taken: it
  // chains to the pool (through the certificates the client sent), allows client authentication
  // and is not listed. Its validity period is not looked at again, as the handshake's verdict on it
  // stands for the whole connection.
  bool Trusts(const PeerCertificate& peer) const;

  const std::shared_ptr<const RevocationList>& revocations() const { return revocations_; }

 private:
  X509_STORE* store_;
  const std::shared_ptr<const RevocationList> revocations_;
};

}  // namespace monitor::rpc
