/*
 * Funnels six typed gRPC operations into one template. Each operation moves its request into
 * Accept, which counts it, submits it to the executor and fills the reply. The message type picks
 * the instantiation, and with it the counter and the type passed to Submit. All calls share one
 * executor, held by reference.
 */
#include "storage/server.h"

#include <utility>

#include "metrics/server_metrics.h"
#include "storage/process_pool.h"

namespace monitor::storage {

// ProcessWriters aborts the process if CreateProcessPool has not run, so this constructor must
// come after it.
server::server() : executor_(ProcessWriters()) {}

template <typename Report>
grpc::Status server::Accept(Report report, service::ResultResponse* reply) {
  // Each instantiation has its own static, so each report type looks up its counter by protobuf
  // message name on its first call and then reuses the reference. C++ makes that first
  // initialisation safe when several threads arrive together.
  static metrics::Counter& received = metrics::ReportMetrics(Report::descriptor()->name()).received;
  received.Increment();
  // The report is moved from here, so nothing below may read it.
  executor_.Submit(std::move(report));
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

}  // namespace monitor::storage
