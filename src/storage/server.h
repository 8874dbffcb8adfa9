#pragma once

#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"
#include "rpc/monitor_service.h"
#include "storage/writer_executor.h"

namespace monitor::storage {

// The monitor service as the server implements it: each operation hands its report, moved, to a
// writer task and answers code 0, msg "ok" at once. It never looks into the report, never
// consults the call context, and never waits for the database; a report's fate after the answer
// is its writer's (stored, or logged by the write-failure rule).
// Thread-safe: the gRPC runtime calls the operations from many threads at once.
class server final : public rpc::UnimplementedMonitorServiceServer {
 public:
  // Hands reports to the process-wide writer executor; the process-wide pool must exist.
  server();
  // Hands reports to `executor`, which must outlive this object.
  explicit server(WriterExecutor& executor) : executor_(executor) {}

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

 private:
  // Starts the report's writer task and fills the one reply every report gets.
  template <typename Report>
  grpc::Status Accept(Report report, service::ResultResponse* reply);

  WriterExecutor& executor_;
};

}  // namespace monitor::storage
