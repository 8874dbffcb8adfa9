#include <chrono>

#include "rpc/tls_server.h"
#include "rpc/tls_server_buffers.h"
#include "rpc/transport_work.h"

namespace monitor::rpc {

absl::StatusOr<std::unique_ptr<TlsServer>> TlsServer::Start(
    std::shared_ptr<grpc::ServerCredentials> credentials, MonitorServiceServer& implementation,
    const metrics::ServerMetrics& metrics, const ConnectionOptions& connections,
    bool health_service) {
  // Read by the builder's constructor: the flag is process-wide, each server sets its own.
  EnableHealthService(health_service);
  ReleaseTlsBuffersWhileIdle(connections.release_idle_buffers);
  std::unique_ptr<TlsServer> server(new TlsServer);
  grpc::ServerBuilder builder;
  AddConnectionOptions(connections, builder);
  server->acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      std::move(credentials));
  // A connection reaches gRPC once its first bytes have come (see Listener::Serve); its
  // handshake must then finish in time.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
  server->registration_ =
      RegisterMonitorServiceServer(builder, implementation, metrics, connections.gate);
  server->peers_ = connections.peers;
  std::unique_ptr<grpc::Server> started = builder.BuildAndStart();
  if (started == nullptr) return absl::InternalError("the gRPC server could not be started");
  // Before the first connection, which comes through Serve: the server holds gRPC initialised.
  KeepTransportWorkOnPollers();
  server->registration_->Start();
  absl::MutexLock lock(&server->mu_);
  server->server_ = std::move(started);
  server->ApplyHealth();
  return server;
}

TlsServer::~TlsServer() { Shutdown(); }

absl::Status TlsServer::Serve(Listener& listener) {
  {
    absl::MutexLock lock(&mu_);
    if (shut_down_) return absl::OkStatus();
    serving_ = &listener;
  }
  absl::Status served = listener.Serve([this, &listener](int fd) {
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.listener_fd = listener.fd();
    connection.fd = fd;
    if (peers_ != nullptr) peers_->Opened(fd);
    acceptor_->HandleNewConnection(&connection);
  });
  absl::MutexLock lock(&mu_);
  serving_ = nullptr;
  return served;
}

void TlsServer::Shutdown() {
  grpc::Server* server;
  {
    absl::MutexLock lock(&mu_);
    if (shut_down_) return;
    shut_down_ = true;
    server = server_.get();
  }
  // New connections are refused first, while gRPC ends the calls in progress: one accepted
  // meanwhile would be handed to a server that is going away and fail its handshake, where a
  // refused one lets a client (or a balancer in front) go to another server at once. Under the
  // lock, so that Serve cannot return and its listener go away meanwhile.
  {
    absl::MutexLock lock(&mu_);
    if (serving_ != nullptr) serving_->Shutdown();
  }
  // A deadline already past: calls in progress are cancelled rather than awaited. No server: the
  // one built would not start.
  if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
  if (registration_ != nullptr) registration_->Stop();
}

}  // namespace monitor::rpc
