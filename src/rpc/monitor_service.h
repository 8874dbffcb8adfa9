#pragma once

#include <functional>
#include <memory>

#include "api/service.grpc.pb.h"
#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"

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

  // The operation of `request`'s kind as the service runs it: by default the operation above,
  // answered through `done` at once. An implementation may answer later instead, from another
  // thread, so that the runtime's thread is not held while it waits.
  virtual void Run(grpc::CallbackServerContext* context, intake::Report request, Done done);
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

// Registers service.MonitorService on `builder`, routing each method to `implementation`, and
// counting refused calls in `metrics`; both must outlive the server. Each method's payload is
// decoded once, into an intake::Report, and handed to implementation.Run. Calls that reach no
// method (an unknown service or method) are answered UNIMPLEMENTED with a text that names what
// was asked for. The registration decodes only kLargeDecodes messages of kLargeMessage bytes or
// more at once; one more is answered UNAVAILABLE, so that what decoding holds stays bounded.
std::unique_ptr<MonitorServiceRegistration> RegisterMonitorServiceServer(
    grpc::ServerBuilder& builder, MonitorServiceServer& implementation,
    const metrics::ServerMetrics& metrics);
inline constexpr size_t kLargeMessage = size_t{1} << 20;
inline constexpr int kLargeDecodes = 2;

}  // namespace monitor::rpc
