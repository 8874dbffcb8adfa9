#pragma once

#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"
#include "intake/report_intake.h"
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
  // Hands reports to `intake`, which must outlive this object.
  explicit server(intake::ReportIntake& intake) : intake_(intake) {}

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

  // The same, answered when the intake answers: with a spool, once the report is on disk, without
  // holding the runtime's thread meanwhile.
  void Run(grpc::CallbackServerContext* context, service::SystemInfoMonitor request,
           Done done) override;
  void Run(grpc::CallbackServerContext* context, service::AlarmInfoMonitor request,
           Done done) override;
  void Run(grpc::CallbackServerContext* context, service::BasisCurrentMonitor request,
           Done done) override;
  void Run(grpc::CallbackServerContext* context, service::MemoryCurrentMonitor request,
           Done done) override;
  void Run(grpc::CallbackServerContext* context, service::DiskCurrentMonitor request,
           Done done) override;
  void Run(grpc::CallbackServerContext* context, service::NetworkCurrentMonitor request,
           Done done) override;

 private:
  // Hands the report to the intake and fills the one reply every report gets.
  template <typename Report>
  grpc::Status Accept(Report report, service::ResultResponse* reply);
  // The same through the intake's AcceptThen.
  template <typename Report>
  void AcceptThen(Report report, Done done);

  intake::ReportIntake& intake_;
};

}  // namespace monitor::rpc
