#pragma once

#include <functional>
#include <memory>

#include "agents/agent_table.h"
#include "api/service.grpc.pb.h"
#include "api/service.pb.h"
#include "grpcpp/grpcpp.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"

namespace monitor::rpc {

class CallGate;

// The monitor service as the server implements it. Run takes each decoded report by value, so an
// implementation can move it into work that outlives the call, and answers through `done`, at
// once or later from any thread, so that the thread that took the call is not held while it
// waits. Runs on the threads that take the service's calls, concurrently; `context` belongs to the
// call and is valid until `done` has been called.
class MonitorServiceServer {
 public:
  // How Run answers: its status, when OK its reply, and what is to be done once the answer has
  // gone out (kept by the call until it is over).
  using Done = std::function<void(const grpc::Status& status, const service::ResultResponse& reply,
                                  intake::AfterAnswer after)>;

  virtual ~MonitorServiceServer() = default;
  virtual void Run(grpc::ServerContextBase* context, intake::Report request, Done done) = 0;
};

// Answers every report UNIMPLEMENTED with "method <name> not implemented", the name its method's
// (AddSystemInfoMonitor ...). Implementations derive from it, so that the kinds they leave out
// are answered.
class UnimplementedMonitorServiceServer : public MonitorServiceServer {
 public:
  void Run(grpc::ServerContextBase* context, intake::Report request, Done done) override;
};

// The monitor service as the server runs it: Run hands the report, moved, to the intake and answers
// code 0, msg "ok" once the intake accepts it, or the intake's status when it refuses it; it never
// waits for the database. With an agent table, each accepted report is counted there under its
// sysNo and the caller's certificate subject before the answer goes out. Thread-safe.
class server final : public UnimplementedMonitorServiceServer {
 public:
  // Hands reports to `intake`, counts them in `metrics` and, when not null, their agents in
  // `agents`; all must outlive this object.
  server(intake::ReportIntake& intake, const metrics::ServerMetrics& metrics,
         agents::AgentTable* agents = nullptr)
      : intake_(intake), metrics_(metrics), agents_(agents) {}

  // The report handed to the intake, answered when the intake answers (with a spool, once the
  // report is on disk) without holding the thread that took the call meanwhile.
  void Run(grpc::ServerContextBase* context, intake::Report request, Done done) override;

 private:
  intake::ReportIntake& intake_;
  const metrics::ServerMetrics& metrics_;
  agents::AgentTable* const agents_;
};

// The gRPC-side objects of a registration. Must outlive the grpc::Server built from the builder
// it was registered on.
class MonitorServiceRegistration {
 public:
  virtual ~MonitorServiceRegistration() = default;

  // Begins taking calls, once the server is built and started.
  virtual void Start() = 0;
  // Once the server has shut down: waits until every call is over, then stops taking them. Also
  // for a registration whose server never started; more than once is the same as once.
  virtual void Stop() = 0;
};

// Registers service.MonitorService on `builder`, routing each method to `implementation`, and
// counting refused calls in `metrics`; both must outlive the server. Each method's payload is
// decoded once, into an intake::Report, and handed to implementation.Run. Calls that reach no
// method (an unknown service or method) are answered UNIMPLEMENTED with a text that names what
// was asked for. The calls come on completion queues of the registration's own, each taken by a
// thread of its own (a quarter of the cores, rounded up, at least two), from Start until Stop. The
// registration decodes only kLargeDecodes messages of kLargeMessage bytes or
// more at once; one more is answered UNAVAILABLE, so that what decoding holds stays bounded.
// With `gate` (which must outlive the server), a decoded report reaches the implementation only
// once the gate has admitted its call; else the call gets the gate's answer.
std::unique_ptr<MonitorServiceRegistration> RegisterMonitorServiceServer(
    grpc::ServerBuilder& builder, MonitorServiceServer& implementation,
    const metrics::ServerMetrics& metrics, CallGate* gate = nullptr);
inline constexpr size_t kLargeMessage = size_t{1} << 20;
inline constexpr int kLargeDecodes = 2;

}  // namespace monitor::rpc
