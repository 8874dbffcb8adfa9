// The floor for the server's answer path: a gRPC callback server with the same mutual TLS set-up
// as monitor-server, whose handlers answer "ok" at once and keep nothing. The load tool drives
// both the same way, so the difference is what monitor-server adds.
//
//   bare_server PORT CERT KEY CLIENT_CA
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "absl/synchronization/mutex.h"
#include "api/service.grpc.pb.h"
#include "common/file.h"
#include "grpcpp/grpcpp.h"

namespace {

// A failed read gives an empty string, with no message naming the path.
std::string Read(const char* path) { return monitor::ReadFile(path).value_or(""); }

// Six overrides forward to one template, differing only in request type. The class has no fields,
// so calls running at once on gRPC's threads need no lock.
class BareService final : public service::MonitorService::CallbackService {
  // The request parameter is unnamed because it is not read. gRPC has still decoded the message
  // before the handler runs, so that cost is part of the floor.
  template <typename Request>
  grpc::ServerUnaryReactor* Ok(grpc::CallbackServerContext* context, const Request*,
                               service::ResultResponse* reply) {
    // The reply is filled before Finish, because once the call is finished gRPC may release the
    // message.
    reply->set_msg("ok");
    // The default reactor belongs to the call's context, so nothing is allocated or freed here.
    auto* reactor = context->DefaultReactor();
    // Finish only starts sending the answer, so the handler returns without blocking its thread.
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 public:
  grpc::ServerUnaryReactor* AddSystemInfoMonitor(grpc::CallbackServerContext* c,
                                                 const service::SystemInfoMonitor* r,
                                                 service::ResultResponse* o) override {
    return Ok(c, r, o);
  }
  grpc::ServerUnaryReactor* AddAlarmInfoMonitor(grpc::CallbackServerContext* c,
                                                const service::AlarmInfoMonitor* r,
                                                service::ResultResponse* o) override {
    return Ok(c, r, o);
  }
  grpc::ServerUnaryReactor* AddBasisCurrentMonitor(grpc::CallbackServerContext* c,
                                                   const service::BasisCurrentMonitor* r,
                                                   service::ResultResponse* o) override {
    return Ok(c, r, o);
  }
  grpc::ServerUnaryReactor* AddMemoryCurrentMonitor(grpc::CallbackServerContext* c,
                                                    const service::MemoryCurrentMonitor* r,
                                                    service::ResultResponse* o) override {
    return Ok(c, r, o);
  }
  grpc::ServerUnaryReactor* AddDiskCurrentMonitor(grpc::CallbackServerContext* c,
                                                  const service::DiskCurrentMonitor* r,
                                                  service::ResultResponse* o) override {
    return Ok(c, r, o);
  }
  grpc::ServerUnaryReactor* AddNetworkCurrentMonitor(grpc::CallbackServerContext* c,
                                                     const service::NetworkCurrentMonitor* r,
                                                     service::ResultResponse* o) override {
    return Ok(c, r, o);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program's own name: four arguments make 5.
  if (argc != 5) {
    std::cerr << "usage: bare_server PORT CERT KEY CLIENT_CA\n";
    // Status 2 marks wrong usage; a server that cannot start exits with 1.
    return 2;
  }
  // As monitor-server runs: no lock-order cycle checks in the runtime's locks.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The same suites monitor-server offers.
  setenv("GRPC_SSL_CIPHER_SUITES",
         "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
         "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305",
         0);
  // A client must present a certificate that verifies against pem_root_certs, or the handshake
  // fails before any handler runs.
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = Read(argv[4]);
  // The pair takes the private key first and the certificate second, while the command line has
  // CERT before KEY; hence argv[3] before argv[2].
  tls.pem_key_cert_pairs.push_back({Read(argv[3]), Read(argv[2])});
  // Declared before the server so that it is destroyed after it: the builder keeps only a pointer
  // to the service.
  BareService service;
  grpc::ServerBuilder builder;
  // The address is the IPv6 wildcard, so PORT 8443 gives "[::]:8443".
  builder.AddListeningPort(std::string("[::]:") + argv[1], grpc::SslServerCredentials(tls));
  builder.RegisterService(&service);
  // The result is null when the server cannot start, for example because the port is taken.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "bare_server: cannot start\n";
    return 1;
  }
  // std::endl flushes, so a script reading this through a pipe sees the line at once.
  std::cout << "bare_server serving on port " << argv[1] << std::endl;
  // Blocks until the server is shut down. Nothing in main asks for that, so a signal normally ends
  // the process.
  server->Wait();
}
