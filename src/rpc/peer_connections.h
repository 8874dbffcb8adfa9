#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "grpcpp/server_context.h"
#include "rpc/peer_certificate.h"

namespace monitor::rpc {

// The clients' connections, each with its client certificate, read from gRPC's TLS layer at the
// connection's first call and kept for as long as the connection lasts: for a call, finding who
// sent it is one lookup. A connection is told by the client's address as gRPC writes it
// ("ipv4:127.0.0.1:50000", "ipv6:%5B::1%5D:50000") together with the TLS layer's context of its
// handshake.
//
// On POSIX the server registers each connection it hands to gRPC (Opened), so that a new
// connection from an address that was used before starts afresh and a connection can be closed.
// On Windows gRPC accepts the connections itself: nothing is registered, and Close cannot close.
// Thread-safe.
class PeerConnections final {
 public:
  struct Connection {
    std::string peer;                 // the client's address, as gRPC's peer() gives it
    const void* handshake = nullptr;  // the TLS layer's context for it (compared, never used)
    int fd = -1;                      // POSIX: its socket, owned by gRPC; -1 when unknown
    std::shared_ptr<const PeerCertificate> certificate;  // null until its first call
    std::atomic<uint64_t> checked{0};  // for the caller: the trust it was last checked against
    std::atomic<bool> refused{false};  // for the caller: no more calls are taken from it
    std::atomic<bool> closing{false};  // for the caller: to be closed
    // For the caller: when it was first found no longer trusted (monotonic nanoseconds).
    std::atomic<int64_t> shut_out{INT64_MAX};
  };

  PeerConnections() = default;
  PeerConnections(const PeerConnections&) = delete;
  PeerConnections& operator=(const PeerConnections&) = delete;

  // POSIX: the connection accepted on `fd`, about to be handed to gRPC.
  void Opened(int fd);

  // The connection of the call, with its certificate; null when the call came with none.
  std::shared_ptr<Connection> Of(grpc::ServerContextBase& context);

  // POSIX: closes the connection (its socket is shut down; gRPC sees its client gone and ends its
  // calls). Elsewhere, or for a connection gone already: nothing.
  void Close(Connection& connection);

  // Every connection whose certificate is known (those that have made a call).
  std::vector<std::shared_ptr<Connection>> WithCertificates();

  // How many times a certificate has been read from the TLS layer.
  uint64_t certificates_read() const { return certificates_read_.load(); }

 private:
  // The address of the other end of socket `fd` as gRPC writes a peer ("ipv4:1.2.3.4:5",
  // IPv4-mapped IPv6 addresses as IPv4, "ipv6:%5B::1%5D:5"); empty when it has none, and on
  // Windows.
  static std::string PeerOfSocket(int fd);
  // Shuts the socket down both ways (POSIX); nothing on Windows.
  static void ShutDownSocket(int fd);
  // Forgets the connections whose socket is no longer theirs.
  void ForgetGoneLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<Connection>> by_peer_ ABSL_GUARDED_BY(mu_);
  size_t sweep_at_ ABSL_GUARDED_BY(mu_) = 256;  // the table's size that makes Opened sweep
  std::atomic<uint64_t> certificates_read_{0};
};

}  // namespace monitor::rpc
