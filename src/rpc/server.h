#pragma once

#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"
#include "rpc/monitor_service.h"

namespace monitor::rpc {

// The monitor service as the server implements it: each operation hands its report, moved, to the
// intake and answers code 0, msg "ok" at once; only a report the intake refuses (overloaded) is
// answered with the intake's status instead. It never looks into the report, never
// consults the call context, and never waits for the database; a report's fate after the answer
// is the intake's (stored, or logged by the write-failure rule).
// Thread-safe: the gRPC runtime calls the operations from many threads at once.
class server final : public UnimplementedMonitorServiceServer {
 public:
  // Hands reports to `intake` and counts them in `metrics`; both must outlive this object.
  server(intake::ReportIntake& intake, const metrics::ServerMetrics& metrics)
      : intake_(intake), metrics_(metrics) {}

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

  // The operation as the service runs it: the report handed to the intake, answered when the
  // intake answers (with a spool, once the report is on disk) without holding the runtime's
  // thread meanwhile. The six operations above do the same and wait for the answer.
  void Run(grpc::CallbackServerContext* context, intake::Report request, Done done) override;

 private:
  // Hands the report to the intake, waits for its answer and fills the one reply every report
  // gets.
  grpc::Status AcceptAndWait(intake::Report report, service::ResultResponse* reply);

  intake::ReportIntake& intake_;
  const metrics::ServerMetrics& metrics_;
};

}  // namespace monitor::rpc
