#include "rpc/monitor_service.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "rpc/call_identity.h"

namespace monitor::rpc {

void UnimplementedMonitorServiceServer::Run(grpc::ServerContextBase*, intake::Report request,
                                            Done done) {
  const std::string_view message = metrics::kReportKinds[request.index()].message_name;
  done(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                    std::string("method Add").append(message).append(" not implemented")),
       service::ResultResponse(), intake::AfterAnswer());
}

namespace {

// The answer to a call whose report of kind `kind` the intake accepted (OK) or refused, counted.
grpc::Status Answer(const absl::Status& accepted, size_t kind,
                    const metrics::ServerMetrics& metrics, service::ResultResponse* reply) {
  if (!accepted.ok()) {
    (intake::IsShareRefusal(accepted)                    ? metrics.refused_agent_share()
     : accepted.code() == absl::StatusCode::kUnavailable ? metrics.refused_overloaded()
                                                         : metrics.refused_out_of_memory())
        .Increment();
    // gRPC's codes are absl's: UNAVAILABLE tells a client to retry later.
    return grpc::Status(static_cast<grpc::StatusCode>(accepted.code()),
                        std::string(accepted.message()));
  }
  metrics.report(kind).received.Increment();
  reply->set_code(0);
  reply->set_msg("ok");
  return grpc::Status::OK;
}

}  // namespace

void server::Run(grpc::ServerContextBase* context, intake::Report request, Done done) {
  const size_t kind = request.index();
  // Only with an agent table: the report is the intake's once handed over.
  std::string sys_no;
  if (agents_ != nullptr) {
    sys_no = std::visit([](const auto& message) { return message.sysno(); }, request);
  }
  // The agent whose share of the intake's budgets the report is charged to.
  const CallIdentity caller(context);
  const intake::Agent agent{caller.subject(), caller.certificate()};
  intake_.Accept(std::move(request), agent,
                 [this, kind, context, sys_no = std::move(sys_no), done = std::move(done)](
                     absl::Status accepted, intake::AfterAnswer after) {
                   // The call, and so its context, lives until `done` has answered it.
                   if (agents_ != nullptr && accepted.ok()) {
                     const CallIdentity caller(context);
                     agents_->Seen(sys_no, caller.subject(), kind,
                                   [&caller] { return caller.peer(); });
                   }
                   service::ResultResponse reply;
                   const grpc::Status status = Answer(accepted, kind, metrics_, &reply);
                   done(status, reply, std::move(after));
                 });
}

}  // namespace monitor::rpc
