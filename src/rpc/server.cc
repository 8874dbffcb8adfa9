#include "rpc/server.h"

#include <utility>

#include "metrics/server_metrics.h"

namespace monitor::rpc {

namespace {

// The answer to a call whose report the intake accepted (OK) or refused (`accepted`), counted.
template <typename Report>
grpc::Status Answer(const absl::Status& accepted, service::ResultResponse* reply) {
  static metrics::Counter& received = metrics::ReportMetrics(Report::descriptor()->name()).received;
  if (!accepted.ok()) {
    static metrics::Counter& overloaded = metrics::RefusedReports("overloaded");
    static metrics::Counter& out_of_memory = metrics::RefusedReports("out_of_memory");
    (accepted.code() == absl::StatusCode::kUnavailable ? overloaded : out_of_memory).Increment();
    // gRPC's codes are absl's: UNAVAILABLE tells a client to retry later.
    return grpc::Status(static_cast<grpc::StatusCode>(accepted.code()),
                        std::string(accepted.message()));
  }
  received.Increment();
  reply->set_code(0);
  reply->set_msg("ok");
  return grpc::Status::OK;
}

}  // namespace

template <typename Report>
grpc::Status server::Accept(Report report, service::ResultResponse* reply) {
  return Answer<Report>(intake_.Accept(std::move(report)), reply);
}

template <typename Report>
void server::AcceptThen(Report report, Done done) {
  intake_.AcceptThen(std::move(report), [done = std::move(done)](absl::Status accepted) {
    service::ResultResponse reply;
    const grpc::Status status = Answer<Report>(accepted, &reply);
    done(status, reply);
  });
}

void server::Run(grpc::CallbackServerContext*, service::SystemInfoMonitor request, Done done) {
  AcceptThen(std::move(request), std::move(done));
}
void server::Run(grpc::CallbackServerContext*, service::AlarmInfoMonitor request, Done done) {
  AcceptThen(std::move(request), std::move(done));
}
void server::Run(grpc::CallbackServerContext*, service::BasisCurrentMonitor request, Done done) {
  AcceptThen(std::move(request), std::move(done));
}
void server::Run(grpc::CallbackServerContext*, service::MemoryCurrentMonitor request, Done done) {
  AcceptThen(std::move(request), std::move(done));
}
void server::Run(grpc::CallbackServerContext*, service::DiskCurrentMonitor request, Done done) {
  AcceptThen(std::move(request), std::move(done));
}
void server::Run(grpc::CallbackServerContext*, service::NetworkCurrentMonitor request, Done done) {
  AcceptThen(std::move(request), std::move(done));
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
