#include "rpc/monitor_service.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "google/protobuf/stubs/logging.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/impl/codegen/proto_buffer_reader.h"
#include "grpcpp/impl/codegen/proto_utils.h"
#include "metrics/server_metrics.h"

namespace monitor::rpc {
namespace {

constexpr std::string_view kServiceName = "service.MonitorService";

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string("method ").append(method).append(" not implemented"));
}

// What protobuf reported about the last message that failed to parse on this thread; it names the
// fault (for instance the string field that is not UTF-8), which the agent gets in its status.
thread_local std::string last_parse_error;

// Protobuf reports parse faults through its log, which would otherwise go to standard error for
// every bad request an agent sends. Keep the text for the reply instead.
void KeepParseError(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                    const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_ERROR) last_parse_error = message;
}

// Messages this large hold nothing an agent sends in the normal course (a report of a hundred
// disks is some ten kilobytes), but they decode to up to fifty times their size (a list of empty
// entries: two bytes on the wire, a hundred in memory). Only kLargeDecodes of them are decoded at
// once; one more is answered UNAVAILABLE, so what decoding holds stays bounded whatever arrives.
constexpr size_t kLargeMessage = 1 << 20;
constexpr int kLargeDecodes = 2;
std::atomic<int> large_decodes{0};

// A slot for decoding a large message, held while it lives; ok() is false when none was free.
class LargeDecodeSlot final {
 public:
  explicit LargeDecodeSlot(size_t message_size) {
    if (message_size < kLargeMessage) return;
    held_ = true;
    if (large_decodes.fetch_add(1, std::memory_order_acq_rel) >= kLargeDecodes) {
      large_decodes.fetch_sub(1, std::memory_order_acq_rel);
      held_ = false;
      refused_ = true;
    }
  }
  ~LargeDecodeSlot() {
    if (held_) large_decodes.fetch_sub(1, std::memory_order_acq_rel);
  }
  LargeDecodeSlot(const LargeDecodeSlot&) = delete;
  LargeDecodeSlot& operator=(const LargeDecodeSlot&) = delete;

  bool ok() const { return !refused_; }

 private:
  bool held_ = false;
  bool refused_ = false;
};

template <typename Request>
grpc::Status Decode(const grpc::ByteBuffer& payload, Request* request) {
  grpc::ByteBuffer buffer(payload);  // shares the slices, copies no bytes
  last_parse_error.clear();
  grpc::ProtoBufferReader reader(&buffer);
  if (request->ParseFromZeroCopyStream(&reader)) return grpc::Status::OK;
  static metrics::Counter& undecodable = metrics::RefusedReports("undecodable");
  undecodable.Increment();
  std::string text = "grpc: error unmarshalling request: ";
  text.append(last_parse_error.empty() ? "cannot parse invalid wire-format data"
                                       : last_parse_error);
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(text));
}

// Every method registered raw, so that the program decodes the payload itself: a payload that
// does not decode is answered INTERNAL with the decoder's text, and a decoded request is handed to
// the implementation by value, with no copy.
using RawService = service::MonitorService::WithRawCallbackMethod_AddSystemInfoMonitor<
    service::MonitorService::WithRawCallbackMethod_AddAlarmInfoMonitor<
        service::MonitorService::WithRawCallbackMethod_AddBasisCurrentMonitor<
            service::MonitorService::WithRawCallbackMethod_AddMemoryCurrentMonitor<
                service::MonitorService::WithRawCallbackMethod_AddDiskCurrentMonitor<
                    service::MonitorService::WithRawCallbackMethod_AddNetworkCurrentMonitor<
                        service::MonitorService::Service>>>>>>;

// Thread-safe: the runtime calls the methods concurrently; the object holds nothing mutable.
class RawMonitorService final : public RawService {
 public:
  explicit RawMonitorService(MonitorServiceServer& implementation)
      : implementation_(implementation) {}

  grpc::ServerUnaryReactor* AddSystemInfoMonitor(grpc::CallbackServerContext* context,
                                                 const grpc::ByteBuffer* request,
                                                 grpc::ByteBuffer* response) override {
    return Handle<service::SystemInfoMonitor>(context, request, response);
  }
  grpc::ServerUnaryReactor* AddAlarmInfoMonitor(grpc::CallbackServerContext* context,
                                                const grpc::ByteBuffer* request,
                                                grpc::ByteBuffer* response) override {
    return Handle<service::AlarmInfoMonitor>(context, request, response);
  }
  grpc::ServerUnaryReactor* AddBasisCurrentMonitor(grpc::CallbackServerContext* context,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response) override {
    return Handle<service::BasisCurrentMonitor>(context, request, response);
  }
  grpc::ServerUnaryReactor* AddMemoryCurrentMonitor(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request,
                                                    grpc::ByteBuffer* response) override {
    return Handle<service::MemoryCurrentMonitor>(context, request, response);
  }
  grpc::ServerUnaryReactor* AddDiskCurrentMonitor(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response) override {
    return Handle<service::DiskCurrentMonitor>(context, request, response);
  }
  grpc::ServerUnaryReactor* AddNetworkCurrentMonitor(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request,
                                                     grpc::ByteBuffer* response) override {
    return Handle<service::NetworkCurrentMonitor>(context, request, response);
  }

 private:
  template <typename Request>
  grpc::ServerUnaryReactor* Handle(grpc::CallbackServerContext* context,
                                   const grpc::ByteBuffer* payload, grpc::ByteBuffer* response) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // Held until the report is with the implementation, which counts what it keeps.
    LargeDecodeSlot slot(payload->Length());
    if (!slot.ok()) {
      static metrics::Counter& overloaded = metrics::RefusedReports("overloaded");
      overloaded.Increment();
    }
    Request request;
    grpc::Status status = slot.ok()
                              ? Decode(*payload, &request)
                              : grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                             "server overloaded: " + std::to_string(kLargeDecodes) +
                                                 " reports of 1 MiB or more being received");
    if (!status.ok()) {
      reactor->Finish(status);
      return reactor;
    }
    // The answer may come later, from another thread: the reactor and the response buffer live
    // until Finish.
    implementation_.Run(
        context, std::move(request),
        [reactor, response](const grpc::Status& result, const service::ResultResponse& reply) {
          grpc::Status answer = result;
          if (answer.ok()) {
            bool own_buffer = false;
            answer = grpc::GenericSerialize<grpc::ProtoBufferWriter, service::ResultResponse>(
                reply, response, &own_buffer);
          }
          reactor->Finish(answer);
        });
    return reactor;
  }

  MonitorServiceServer& implementation_;
};

// The answer to a call whose path names no method of this server.
grpc::Status UnknownCall(std::string_view path) {
  static metrics::Counter& unknown = metrics::RefusedReports("unknown_method");
  unknown.Increment();
  std::string_view name = path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "malformed method name: " + QuoteText(path));
  }
  const std::string_view service = name.substr(0, slash);
  const std::string_view method = name.substr(slash + 1);
  std::string text;
  if (service == kServiceName) {
    text.append("unknown method ").append(method).append(" for service ").append(service);
  } else {
    text.append("unknown service ").append(service);
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(text));
}

// Finishes a call at once with a fixed status, reading nothing; deletes itself when done.
class RefusingReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit RefusingReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// Receives every call that matches no registered method.
class UnknownCallService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new RefusingReactor(UnknownCall(context->method()));
  }
};

class Registration final : public MonitorServiceRegistration {
 public:
  explicit Registration(MonitorServiceServer& implementation) : methods_(implementation) {}
  RawMonitorService& methods() { return methods_; }
  UnknownCallService& unknown() { return unknown_; }

 private:
  RawMonitorService methods_;
  UnknownCallService unknown_;
};

}  // namespace

namespace {

// The default of Run: the operation of the request's kind, answered at once.
template <typename Request>
void RunAtOnce(MonitorServiceServer& implementation,
               grpc::Status (MonitorServiceServer::*operation)(grpc::CallbackServerContext*,
                                                               Request, service::ResultResponse*),
               grpc::CallbackServerContext* context, Request request,
               const MonitorServiceServer::Done& done) {
  service::ResultResponse reply;
  const grpc::Status status = (implementation.*operation)(context, std::move(request), &reply);
  done(status, reply);
}

}  // namespace

void MonitorServiceServer::Run(grpc::CallbackServerContext* context,
                               service::SystemInfoMonitor request, Done done) {
  RunAtOnce(*this, &MonitorServiceServer::AddSystemInfoMonitor, context, std::move(request), done);
}
void MonitorServiceServer::Run(grpc::CallbackServerContext* context,
                               service::AlarmInfoMonitor request, Done done) {
  RunAtOnce(*this, &MonitorServiceServer::AddAlarmInfoMonitor, context, std::move(request), done);
}
void MonitorServiceServer::Run(grpc::CallbackServerContext* context,
                               service::BasisCurrentMonitor request, Done done) {
  RunAtOnce(*this, &MonitorServiceServer::AddBasisCurrentMonitor, context, std::move(request),
            done);
}
void MonitorServiceServer::Run(grpc::CallbackServerContext* context,
                               service::MemoryCurrentMonitor request, Done done) {
  RunAtOnce(*this, &MonitorServiceServer::AddMemoryCurrentMonitor, context, std::move(request),
            done);
}
void MonitorServiceServer::Run(grpc::CallbackServerContext* context,
                               service::DiskCurrentMonitor request, Done done) {
  RunAtOnce(*this, &MonitorServiceServer::AddDiskCurrentMonitor, context, std::move(request), done);
}
void MonitorServiceServer::Run(grpc::CallbackServerContext* context,
                               service::NetworkCurrentMonitor request, Done done) {
  RunAtOnce(*this, &MonitorServiceServer::AddNetworkCurrentMonitor, context, std::move(request),
            done);
}

grpc::Status UnimplementedMonitorServiceServer::AddSystemInfoMonitor(grpc::CallbackServerContext*,
                                                                     service::SystemInfoMonitor,
                                                                     service::ResultResponse*) {
  return NotImplemented("AddSystemInfoMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddAlarmInfoMonitor(grpc::CallbackServerContext*,
                                                                    service::AlarmInfoMonitor,
                                                                    service::ResultResponse*) {
  return NotImplemented("AddAlarmInfoMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddBasisCurrentMonitor(grpc::CallbackServerContext*,
                                                                       service::BasisCurrentMonitor,
                                                                       service::ResultResponse*) {
  return NotImplemented("AddBasisCurrentMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddMemoryCurrentMonitor(
    grpc::CallbackServerContext*, service::MemoryCurrentMonitor, service::ResultResponse*) {
  return NotImplemented("AddMemoryCurrentMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddDiskCurrentMonitor(grpc::CallbackServerContext*,
                                                                      service::DiskCurrentMonitor,
                                                                      service::ResultResponse*) {
  return NotImplemented("AddDiskCurrentMonitor");
}
grpc::Status UnimplementedMonitorServiceServer::AddNetworkCurrentMonitor(
    grpc::CallbackServerContext*, service::NetworkCurrentMonitor, service::ResultResponse*) {
  return NotImplemented("AddNetworkCurrentMonitor");
}

std::unique_ptr<MonitorServiceRegistration> RegisterMonitorServiceServer(
    grpc::ServerBuilder& builder, MonitorServiceServer& implementation) {
  static std::once_flag log_handler_set;
  std::call_once(log_handler_set, [] { google::protobuf::SetLogHandler(&KeepParseError); });
  auto registration = std::make_unique<Registration>(implementation);
  builder.RegisterService(&registration->methods());
  builder.RegisterCallbackGenericService(&registration->unknown());
  return registration;
}

}  // namespace monitor::rpc
