#pragma once

#include <string>

#include "absl/strings/string_view.h"
#include "grpc/grpc_security.h"
#include "grpcpp/server_context.h"

namespace monitor::rpc {

// Who made a call: the subject of the client certificate its connection was made with, as gRPC
// names it ("CN=agent-7,O=Example"), and the call's peer address, both read from the call itself.
// Reading the subject takes no copy and no allocation (a reference on the connection's
// authentication context, held while this object lives); the peer address is copied only when
// asked for. Lives no longer than the call; not thread-safe.
class CallIdentity final {
 public:
  explicit CallIdentity(grpc::ServerContextBase* context);
  ~CallIdentity();
  CallIdentity(const CallIdentity&) = delete;
  CallIdentity& operator=(const CallIdentity&) = delete;

  // Empty for a call without a client certificate (or without a call).
  absl::string_view subject() const { return subject_; }
  // The issuer of the client certificate, RFC 2253 as the subject; empty without one. Read from
  // the certificate once per certificate and thread (a small table of those seen last), not
  // once per call; valid until this thread's next call of issuer().
  absl::string_view issuer() const;
  std::string peer() const;

 private:
  grpc::ServerContextBase* const context_;
  grpc_auth_context* auth_ = nullptr;
  absl::string_view subject_;
  absl::string_view pem_;  // the client certificate
};

}  // namespace monitor::rpc
