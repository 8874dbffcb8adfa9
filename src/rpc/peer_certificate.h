#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/grpc_security.h"

namespace monitor::rpc {

// The client certificate of a connection, as its TLS handshake verified it: who the agent at the
// other end is. Read once per connection (see PeerConnections) and immutable afterwards.
struct PeerCertificate {
  std::string subject;                 // one line, RFC 2253: "CN=agent-7,O=Example"
  std::string common_name;             // the subject's (last) CN; empty when it has none
  std::vector<std::string> dns_names;  // the DNS names among its subject alternative names
  std::string serial;                  // the serial number, in hexadecimal
  std::string pem;                     // the certificate
  std::string chain_pem;               // the certificates the client sent, its own first

  // Whether `name` is the common name or one of the DNS names, compared byte for byte.
  bool Names(std::string_view name) const;
};

// The certificate that gRPC's TLS layer keeps in `auth_context` (the context of a call, which is
// its connection's); null when there is none, or it does not decode.
std::shared_ptr<const PeerCertificate> ReadPeerCertificate(const grpc_auth_context* auth_context);

}  // namespace monitor::rpc
