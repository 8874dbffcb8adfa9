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
  // The client certificate itself, PEM, as the TLS layer keeps it (no copy); empty without one.
  absl::string_view certificate() const { return certificate_; }
  std::string peer() const;

 private:
  grpc::ServerContextBase* const context_;
  grpc_auth_context* auth_ = nullptr;
  absl::string_view subject_;
  absl::string_view certificate_;
};

}  // namespace monitor::rpc
