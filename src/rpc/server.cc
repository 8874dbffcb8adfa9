/*
 * Turns each incoming report into one call to the intake and one gRPC answer. Run is the path
 * every operation takes: it passes the report on and answers through a callback, while the Add
 * operations go through AcceptAndWait, which blocks until that callback has run. Both ways end in
 * Answer, which derives the status, the reply and the counters from the intake's status.
 */
#include "rpc/server.h"

#include <utility>

#include "absl/synchronization/notification.h"

namespace monitor::rpc {

namespace {

// The answer to a call whose report of kind `kind` the intake accepted (OK) or refused, counted.
grpc::Status Answer(const absl::Status& accepted, size_t kind,
                    const metrics::ServerMetrics& metrics, service::ResultResponse* reply) {
  if (!accepted.ok()) {
    // UNAVAILABLE is counted as overloaded and every other code as out_of_memory, so a new kind of
    // refusal in the intake needs its own label here.
    metrics
        .Refused(accepted.code() == absl::StatusCode::kUnavailable ? "overloaded" : "out_of_memory")
        .Increment();
    // gRPC's codes are absl's: UNAVAILABLE tells a client to retry later.
    return grpc::Status(static_cast<grpc::StatusCode>(accepted.code()),
                        std::string(accepted.message()));
  }
  // Only accepted reports reach this counter; a refused one has already returned, with the reply
  // left unset.
  metrics.report(kind).received.Increment();
  reply->set_code(0);
  reply->set_msg("ok");
  return grpc::Status::OK;
}

}  // namespace

void server::Run(grpc::CallbackServerContext*, intake::Report request, Done done) {
  // Read before the report is moved away, because the callback still needs the kind for its
  // counter.
  const size_t kind = request.index();
  // The callback holds a plain pointer to this server and may run after Run has returned, so the
  // server must outlive every answer still due.
  intake_.Accept(std::move(request), [this, kind, done = std::move(done)](absl::Status accepted) {
    service::ResultResponse reply;
    const grpc::Status status = Answer(accepted, kind, metrics_, &reply);
    done(status, reply);
  });
}

grpc::Status server::AcceptAndWait(intake::Report report, service::ResultResponse* reply) {
  // The callback below refers to these locals, so this frame must not be left before it has run.
  absl::Notification answered;
  grpc::Status status;
  Run(nullptr, std::move(report),
      [&](const grpc::Status& result, const service::ResultResponse& answer) {
        status = result;
        *reply = answer;
        // Notify comes last: it releases the waiting thread, which then reads the status and the
        // reply.
        answered.Notify();
      });
  // Returns at once if the intake answered on this thread; otherwise blocks until another thread
  // does.
  answered.WaitForNotification();
  return status;
}

grpc::Status server::AddSystemInfoMonitor(grpc::CallbackServerContext*,
                                          service::SystemInfoMonitor request,
                                          service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddAlarmInfoMonitor(grpc::CallbackServerContext*,
                                         service::AlarmInfoMonitor request,
                                         service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddBasisCurrentMonitor(grpc::CallbackServerContext*,
                                            service::BasisCurrentMonitor request,
                                            service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddMemoryCurrentMonitor(grpc::CallbackServerContext*,
                                             service::MemoryCurrentMonitor request,
                                             service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddDiskCurrentMonitor(grpc::CallbackServerContext*,
                                           service::DiskCurrentMonitor request,
                                           service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddNetworkCurrentMonitor(grpc::CallbackServerContext*,
                                              service::NetworkCurrentMonitor request,
                                              service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

}  // namespace monitor::rpc
