#pragma once

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "grpcpp/health_check_service_interface.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "rpc/call_gate.h"
#include "rpc/listener.h"
#include "rpc/monitor_service.h"
#include "rpc/peer_connections.h"

namespace monitor::rpc {

// How long a client connection lives. By default as long as the client keeps it.
struct ConnectionOptions {
  // After about this long (gRPC adds up to 10% either way, so that clients do not come back all
  // at once) the server sends HTTP/2 GOAWAY: the client opens a new connection for its next
  // call, which a TCP balancer may send to another server. Infinite: never.
  absl::Duration max_age = absl::InfiniteDuration();
  // How long calls in flight on a connection past its age may still take before it is closed.
  // Infinite: as long as they take.
  absl::Duration max_age_grace = absl::InfiniteDuration();
  // Where each connection is registered as it is handed to gRPC (POSIX), so that it can be told
  // and closed; none: not kept. Must outlive the server.
  PeerConnections* peers = nullptr;
  // What every call must pass before its report is taken; none: every call. Must outlive the
  // server.
  CallGate* gate = nullptr;
  // Whether an idle connection's TLS layer gives back its record buffers (see
  // tls_server_buffers.h); process-wide, set as the server starts.
  bool release_idle_buffers = false;
};

// How long a connection's TLS handshake may take once gRPC has the connection, instead of gRPC's
// two minutes, so that clients that stall part way cannot hold many descriptors for long.
inline constexpr int kHandshakeTimeoutMs = 10'000;

// The largest TLS record the server writes, overhead included, instead of gRPC's 16 KiB. Each
// connection's TLS layer holds a buffer of this size for the records it writes for as long as the
// connection lasts, while the server only ever writes answers of a few hundred bytes and HTTP/2's
// small frames: 12 KiB less allocated per connected agent (some 4 KiB less resident), with
// thousands connected. Records the server receives may still be of any size TLS allows.
inline constexpr int kMaxTlsRecord = 4096;

// The gRPC server with the monitor service, over TLS, fed with the connections that a Listener
// of the program's own accepts (gRPC's own listening would share a busy port through
// SO_REUSEPORT and reads port texts differently). gRPC on Windows takes no connection accepted
// elsewhere: there the server listens itself, at the address of the Listener, which has checked
// that the port is free (see listener.h).
//
// Start and Serve run on the start-up task; Shutdown may be called from any thread, also while
// Serve runs, and more than once.
class TlsServer final {
 public:
  // Creates and starts the server with `credentials` and `connections`, with the monitor service
  // routed to `implementation` and its refused calls counted in `metrics` (both must outlive the
  // server). With `health_service`, the
  // standard grpc.health.v1.Health service is registered too, NOT_SERVING until SetServing.
  static absl::StatusOr<std::unique_ptr<TlsServer>> Start(
      std::shared_ptr<grpc::ServerCredentials> credentials, MonitorServiceServer& implementation,
      const metrics::ServerMetrics& metrics, const ConnectionOptions& connections = {},
      bool health_service = false);

  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Hands every connection that `listener` accepts to the server, whose TLS layer then runs the
  // handshake. Returns as Listener::Serve does: OK after Shutdown, or the accept error that ended
  // serving. On Windows the server listens at listener.address() itself, and the error is that
  // of a port lost to another program since the Listener checked it.
  absl::Status Serve(Listener& listener);

  // Stops at once: no new call is taken, calls in progress are cancelled, connections are
  // closed; then the listener given to Serve stops accepting.
  void Shutdown();

  // What the health service (when registered) answers for every service from now on: SERVING
  // or NOT_SERVING.
  void SetServing(bool serving) {
    absl::MutexLock lock(&mu_);
    health_serving_ = serving;
    ApplyHealth();
  }

 private:
  TlsServer() = default;

  // Sets gRPC's channel arguments for `connections` on `builder` (none for infinite durations),
  // the size of the TLS records the server writes (kMaxTlsRecord), and no HTTP/2 bandwidth probe.
  static void AddConnectionOptions(const ConnectionOptions& connections,
                                   grpc::ServerBuilder& builder);
  static void EnableHealthService(bool enable) { grpc::EnableDefaultHealthCheckService(enable); }
  void ApplyHealth() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (server_ == nullptr || shut_down_) return;
    if (grpc::HealthCheckServiceInterface* health = server_->GetHealthCheckService()) {
      health->SetServingStatus(health_serving_);
    }
  }

  std::unique_ptr<MonitorServiceRegistration> registration_;
  // POSIX: where the connections that the Listener accepts enter gRPC.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  PeerConnections* peers_ = nullptr;  // POSIX: told of each connection handed to gRPC
  // Windows: the server is built by Serve, once it knows the port to listen at.
  std::unique_ptr<grpc::ServerBuilder> builder_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;

  absl::Mutex mu_;
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(mu_);
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
  Listener* serving_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool health_serving_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace monitor::rpc
