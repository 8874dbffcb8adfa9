#include "rpc/server.h"

#include <utility>

namespace monitor::rpc {

template <typename Report>
grpc::Status server::Accept(Report report, service::ResultResponse* reply) {
  if (absl::Status accepted = intake_.Accept(std::move(report)); !accepted.ok()) {
    // gRPC's codes are absl's: UNAVAILABLE tells a client to retry later.
    return grpc::Status(static_cast<grpc::StatusCode>(accepted.code()),
                        std::string(accepted.message()));
  }
  reply->set_code(0);
  reply->set_msg("ok");
  return grpc::Status::OK;
}

grpc::Status server::AddSystemInfoMonitor(grpc::CallbackServerContext*,
                                          service::SystemInfoMonitor request,
                                          service::ResultResponse* reply) {
  return Accept(std::move(request), reply);
}

grpc::Status server::AddAlarmInfoMonitor(grpc::CallbackServerContext*,
                                         service::AlarmInfoMonitor request,
                                         service::ResultResponse* reply) {
  return Accept(std::move(request), reply);
}

grpc::Status server::AddBasisCurrentMonitor(grpc::CallbackServerContext*,
                                            service::BasisCurrentMonitor request,
                                            service::ResultResponse* reply) {
  return Accept(std::move(request), reply);
}

grpc::Status server::AddMemoryCurrentMonitor(grpc::CallbackServerContext*,
                                             service::MemoryCurrentMonitor request,
                                             service::ResultResponse* reply) {
  return Accept(std::move(request), reply);
}

grpc::Status server::AddDiskCurrentMonitor(grpc::CallbackServerContext*,
                                           service::DiskCurrentMonitor request,
                                           service::ResultResponse* reply) {
  return Accept(std::move(request), reply);
}

grpc::Status server::AddNetworkCurrentMonitor(grpc::CallbackServerContext*,
                                              service::NetworkCurrentMonitor request,
                                              service::ResultResponse* reply) {
  return Accept(std::move(request), reply);
}

}  // namespace monitor::rpc
