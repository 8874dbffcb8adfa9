#include <chrono>

#include "rpc/tls_server.h"
#include "rpc/tls_server_buffers.h"

namespace monitor::rpc {

absl::StatusOr<std::unique_ptr<TlsServer>> TlsServer::Start(
    std::shared_ptr<grpc::ServerCredentials> credentials, MonitorServiceServer& implementation,
    const metrics::ServerMetrics& metrics, const ConnectionOptions& connections,
    bool health_service) {
  // Read by the builder's constructor: the flag is process-wide, each server sets its own.
  EnableHealthService(health_service);
  ReleaseTlsBuffersWhileIdle(connections.release_idle_buffers);
  std::unique_ptr<TlsServer> server(new TlsServer);
  server->builder_ = std::make_unique<grpc::ServerBuilder>();
  AddConnectionOptions(connections, *server->builder_);
  server->credentials_ = std::move(credentials);
  server->builder_->AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
  server->registration_ =
      RegisterMonitorServiceServer(*server->builder_, implementation, metrics, connections.gate);
  return server;
}

TlsServer::~TlsServer() { Shutdown(); }

absl::Status TlsServer::Serve(Listener& listener) {
  grpc::Server* server;
  {
    absl::MutexLock lock(&mu_);
    if (shut_down_) return absl::OkStatus();
    // The Listener has closed its socket: gRPC listens at the same port itself, exclusively of
    // any socket that asked for an exclusive bind. Should another program have taken the port
    // since the check, this is where it shows.
    int selected_port = 0;
    builder_->AddListeningPort(listener.address(), credentials_, &selected_port);
    server_ = builder_->BuildAndStart();
    if (server_ == nullptr || selected_port == 0) {
      return absl::UnavailableError("listen tcp " + listener.address() +
                                    ": gRPC could not listen at the port");
    }
    registration_->Start();
    server = server_.get();
    ApplyHealth();
  }
  server->Wait();  // Until Shutdown.
  return absl::OkStatus();
}

void TlsServer::Shutdown() {
  grpc::Server* server;
  {
    absl::MutexLock lock(&mu_);
    if (shut_down_) return;
    shut_down_ = true;
    server = server_.get();
  }
  // A deadline already past: calls in progress are cancelled rather than awaited. Not serving
  // yet: Serve will build no server.
  if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
  if (registration_ != nullptr) registration_->Stop();
}

}  // namespace monitor::rpc
