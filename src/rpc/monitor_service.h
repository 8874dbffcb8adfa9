#pragma once

#include <functional>
#include <memory>

#include "api/service.grpc.pb.h"
#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"

namespace monitor::rpc {

// The monitor service as the server implements it: one operation per method of
// service.MonitorService. Each takes the decoded request by value, so an implementation can move
// it into work that outlives the call, and fills `reply`. Operations run on the gRPC runtime's
// threads, concurrently; `context` belongs to the call and is only valid until the operation
// returns.
class MonitorServiceServer {
 public:
  virtual ~MonitorServiceServer() = default;

  virtual grpc::Status AddSystemInfoMonitor(grpc::CallbackServerContext* context,
                                            service::SystemInfoMonitor request,
                                            service::ResultResponse* reply) = 0;
  virtual grpc::Status AddAlarmInfoMonitor(grpc::CallbackServerContext* context,
                                           service::AlarmInfoMonitor request,
                                           service::ResultResponse* reply) = 0;
  virtual grpc::Status AddBasisCurrentMonitor(grpc::CallbackServerContext* context,
                                              service::BasisCurrentMonitor request,
                                              service::ResultResponse* reply) = 0;
  virtual grpc::Status AddMemoryCurrentMonitor(grpc::CallbackServerContext* context,
                                               service::MemoryCurrentMonitor request,
                                               service::ResultResponse* reply) = 0;
  virtual grpc::Status AddDiskCurrentMonitor(grpc::CallbackServerContext* context,
                                             service::DiskCurrentMonitor request,
                                             service::ResultResponse* reply) = 0;
  virtual grpc::Status AddNetworkCurrentMonitor(grpc::CallbackServerContext* context,
                                                service::NetworkCurrentMonitor request,
                                                service::ResultResponse* reply) = 0;

  // How an operation run by Run answers: its status and, when OK, its reply.
  using Done =
      std::function<void(const grpc::Status& status, const service::ResultResponse& reply)>;

  // The operations as the service runs them: by default the operation of the request's kind
  // above, answered through `done` at once. An implementation may answer later instead, from
  // another thread, so that the runtime's thread is not held while it waits.
  virtual void Run(grpc::CallbackServerContext* context, service::SystemInfoMonitor request,
                   Done done);
  virtual void Run(grpc::CallbackServerContext* context, service::AlarmInfoMonitor request,
                   Done done);
  virtual void Run(grpc::CallbackServerContext* context, service::BasisCurrentMonitor request,
                   Done done);
  virtual void Run(grpc::CallbackServerContext* context, service::MemoryCurrentMonitor request,
                   Done done);
  virtual void Run(grpc::CallbackServerContext* context, service::DiskCurrentMonitor request,
                   Done done);
  virtual void Run(grpc::CallbackServerContext* context, service::NetworkCurrentMonitor request,
                   Done done);
};

// Answers every operation UNIMPLEMENTED with "method <name> not implemented". Implementations
// derive from it, so that an operation they do not provide is answered instead of missing.
class UnimplementedMonitorServiceServer : public MonitorServiceServer {
 public:
  grpc::Status AddSystemInfoMonitor(grpc::CallbackServerContext* context,
                                    service::SystemInfoMonitor request,
                                    service::ResultResponse* reply) override;
  grpc::Status AddAlarmInfoMonitor(grpc::CallbackServerContext* context,
                                   service::AlarmInfoMonitor request,
                                   service::ResultResponse* reply) override;
  grpc::Status AddBasisCurrentMonitor(grpc::CallbackServerContext* context,
                                      service::BasisCurrentMonitor request,
                                      service::ResultResponse* reply) override;
  grpc::Status AddMemoryCurrentMonitor(grpc::CallbackServerContext* context,
                                       service::MemoryCurrentMonitor request,
                                       service::ResultResponse* reply) override;
  grpc::Status AddDiskCurrentMonitor(grpc::CallbackServerContext* context,
                                     service::DiskCurrentMonitor request,
                                     service::ResultResponse* reply) override;
  grpc::Status AddNetworkCurrentMonitor(grpc::CallbackServerContext* context,
                                        service::NetworkCurrentMonitor request,
                                        service::ResultResponse* reply) override;
};

// The gRPC-side objects of a registration. Must outlive the grpc::Server built from the builder
// it was registered on.
class MonitorServiceRegistration {
 public:
  virtual ~MonitorServiceRegistration() = default;
};

// Registers service.MonitorService on `builder`, routing each method to `implementation`, which
// must outlive the server. Calls that reach no method (an unknown service or method) are answered
// UNIMPLEMENTED with a text that names what was asked for.
std::unique_ptr<MonitorServiceRegistration> RegisterMonitorServiceServer(
    grpc::ServerBuilder& builder, MonitorServiceServer& implementation);

}  // namespace monitor::rpc
