// The floor for the server's answer path: a gRPC server with the same mutual TLS set-up as
// monitor-server, whose handlers answer "ok" at once and keep nothing. The load tool drives both
// the same way, so the difference is what monitor-server adds.
//
//   bare_server PORT CERT KEY CLIENT_CA [async]
//
// By default gRPC's callback API; with "async" its asynchronous API instead, the fastest form of
// a gRPC server here: four completion queues, each drained by a thread of its own, and gRPC's
// executor threads off, as monitor-server has them (see rpc/transport_work.h).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "api/service.grpc.pb.h"
#include "common/file.h"
#include "grpcpp/grpcpp.h"
#include "rpc/transport_work.h"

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

// One call of the asynchronous form, waiting for its request or for its answer to be sent.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // What a completion queue returned for this call's tag.
  virtual void Proceed(bool ok) = 0;
};

// A call of the method that `kRequest` asks for: once its request has come, the next call of the
// method is asked for on the same queue and this one answered "ok"; once answered, it is gone.
template <typename Request, auto kRequest>
class AsyncUnaryCall final : public AsyncCall {
 public:
  AsyncUnaryCall(service::MonitorService::AsyncService& service, grpc::ServerCompletionQueue& queue)
      : service_(service), queue_(queue), responder_(&context_) {
    (service_.*kRequest)(&context_, &request_, &responder_, &queue_, &queue_, this);
  }

  void Proceed(bool ok) override {
    if (answered_ || !ok) {  // sent, or the server is shutting down
      delete this;
      return;
    }
    new AsyncUnaryCall(service_, queue_);
    reply_.set_msg("ok");
    answered_ = true;
    responder_.Finish(reply_, grpc::Status::OK, this);
  }

 private:
  service::MonitorService::AsyncService& service_;
  grpc::ServerCompletionQueue& queue_;
  grpc::ServerContext context_;
  Request request_;
  service::ResultResponse reply_;
  grpc::ServerAsyncResponseWriter<service::ResultResponse> responder_;
  bool answered_ = false;
};

using Async = service::MonitorService::AsyncService;

// Calls of every method asked for on `queue`, several of each, so that a burst finds them.
void AskForCalls(Async& service, grpc::ServerCompletionQueue& queue) {
  for (int i = 0; i < 8; ++i) {
    new AsyncUnaryCall<service::SystemInfoMonitor, &Async::RequestAddSystemInfoMonitor>(service,
                                                                                        queue);
    new AsyncUnaryCall<service::AlarmInfoMonitor, &Async::RequestAddAlarmInfoMonitor>(service,
                                                                                      queue);
    new AsyncUnaryCall<service::BasisCurrentMonitor, &Async::RequestAddBasisCurrentMonitor>(service,
                                                                                            queue);
    new AsyncUnaryCall<service::MemoryCurrentMonitor, &Async::RequestAddMemoryCurrentMonitor>(
        service, queue);
    new AsyncUnaryCall<service::DiskCurrentMonitor, &Async::RequestAddDiskCurrentMonitor>(service,
                                                                                          queue);
    new AsyncUnaryCall<service::NetworkCurrentMonitor, &Async::RequestAddNetworkCurrentMonitor>(
        service, queue);
  }
}

constexpr int kAsyncQueues = 4;

}  // namespace

int main(int argc, char** argv) {
  const bool async = argc == 6 && std::string_view(argv[5]) == "async";
  if (argc != 5 && !async) {
    std::cerr << "usage: bare_server PORT CERT KEY CLIENT_CA [async]\n";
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
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = Read(argv[4]);
  tls.pem_key_cert_pairs.push_back({Read(argv[3]), Read(argv[2])});
  BareService callback_service;
  Async async_service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("[::]:") + argv[1], grpc::SslServerCredentials(tls));
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  if (async) {
    builder.RegisterService(&async_service);
    for (int i = 0; i < kAsyncQueues; ++i) queues.push_back(builder.AddCompletionQueue());
  } else {
    builder.RegisterService(&callback_service);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "bare_server: cannot start\n";
    return 1;
  }
  if (async) monitor::rpc::KeepTransportWorkOnPollers();
  std::vector<std::thread> threads;
  for (const std::unique_ptr<grpc::ServerCompletionQueue>& queue : queues) {
    AskForCalls(async_service, *queue);
    threads.emplace_back([&queue] {
      void* tag;
      bool ok;
      while (queue->Next(&tag, &ok)) static_cast<AsyncCall*>(tag)->Proceed(ok);
    });
  }
  std::cout << "bare_server serving on port " << argv[1] << (async ? " (asynchronous)" : "")
            << std::endl;
  server->Wait();  // until the process is ended: the queues are never shut down
  for (std::thread& thread : threads) thread.join();
}
