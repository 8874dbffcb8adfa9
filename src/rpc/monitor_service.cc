#include "rpc/monitor_service.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "rpc/call_identity.h"

namespace monitor::rpc {
namespace {

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string("method ").append(method).append(" not implemented"));
}

}  // namespace

void MonitorServiceServer::Run(grpc::ServerContextBase* context, intake::Report request,
                               Done done) {
  service::ResultResponse reply;
  const grpc::Status status = std::visit(
      [&](auto&& message) {
        using Message = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Message, service::SystemInfoMonitor>) {
          return AddSystemInfoMonitor(context, std::move(message), &reply);
        } else if constexpr (std::is_same_v<Message, service::AlarmInfoMonitor>) {
          return AddAlarmInfoMonitor(context, std::move(message), &reply);
        } else if constexpr (std::is_same_v<Message, service::BasisCurrentMonitor>) {
          return AddBasisCurrentMonitor(context, std::move(message), &reply);
        } else if constexpr (std::is_same_v<Message, service::MemoryCurrentMonitor>) {
          return AddMemoryCurrentMonitor(context, std::move(message), &reply);
        } else if constexpr (std::is_same_v<Message, service::DiskCurrentMonitor>) {
          return AddDiskCurrentMonitor(context, std::move(message), &reply);
        } else {
          static_assert(std::is_same_v<Message, service::NetworkCurrentMonitor>);
          return AddNetworkCurrentMonitor(context, std::move(message), &reply);
        }
      },
      std::move(request));
  done(status, reply, intake::AfterAnswer());
}

grpc::Status UnimplementedMonitorServiceServer::AddSystemInfoMonitor(grpc::ServerContextBase*,
                                                                     service::SystemInfoMonitor,
                                                                     service::ResultResponse*) {
  return NotImplemented("AddSystemInfoMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddAlarmInfoMonitor(grpc::ServerContextBase*,
                                                                    service::AlarmInfoMonitor,
                                                                    service::ResultResponse*) {
  return NotImplemented("AddAlarmInfoMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddBasisCurrentMonitor(grpc::ServerContextBase*,
                                                                       service::BasisCurrentMonitor,
                                                                       service::ResultResponse*) {
  return NotImplemented("AddBasisCurrentMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddMemoryCurrentMonitor(
    grpc::ServerContextBase*, service::MemoryCurrentMonitor, service::ResultResponse*) {
  return NotImplemented("AddMemoryCurrentMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddDiskCurrentMonitor(grpc::ServerContextBase*,
                                                                      service::DiskCurrentMonitor,
                                                                      service::ResultResponse*) {
  return NotImplemented("AddDiskCurrentMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddNetworkCurrentMonitor(
    grpc::ServerContextBase*, service::NetworkCurrentMonitor, service::ResultResponse*) {
  return NotImplemented("AddNetworkCurrentMonitor");
}

namespace {

// The answer to a call whose report of kind `kind` the intake accepted (OK) or refused, counted.
grpc::Status Answer(const absl::Status& accepted, size_t kind,
                    const metrics::ServerMetrics& metrics, service::ResultResponse* reply) {
  if (!accepted.ok()) {
    (accepted.code() == absl::StatusCode::kUnavailable ? metrics.refused_overloaded()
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
  intake_.Accept(
      std::move(request), [this, kind, context, sys_no = std::move(sys_no), done = std::move(done)](
                              absl::Status accepted, intake::AfterAnswer after) {
        // The call, and so its context, lives until `done` has answered it.
        if (agents_ != nullptr && accepted.ok()) {
          const CallIdentity caller(context);
          agents_->Seen(sys_no, caller.subject(), kind, [&caller] { return caller.peer(); });
        }
        service::ResultResponse reply;
        const grpc::Status status = Answer(accepted, kind, metrics_, &reply);
        done(status, reply, std::move(after));
      });
}

}  // namespace monitor::rpc
