#include "rpc/monitor_service.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/synchronization/notification.h"
#include "common/text.h"
#include "google/protobuf/stubs/logging.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/impl/codegen/proto_buffer_reader.h"
#include "grpcpp/impl/codegen/proto_utils.h"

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

// A slot for decoding a large message, held while it lives; ok() is false when none was free.
// Messages of kLargeMessage bytes or more hold nothing an agent sends in the normal course (a
// report of a hundred disks is some ten kilobytes), but they decode to up to fifty times their
// size (a list of empty entries: two bytes on the wire, a hundred in memory): a registration
// decodes only kLargeDecodes of them at once, counted in `decodes`.
class LargeDecodeSlot final {
 public:
  LargeDecodeSlot(std::atomic<int>& decodes, size_t message_size) : decodes_(decodes) {
    if (message_size < kLargeMessage) return;
    held_ = true;
    if (decodes_.fetch_add(1, std::memory_order_acq_rel) >= kLargeDecodes) {
      decodes_.fetch_sub(1, std::memory_order_acq_rel);
      held_ = false;
      refused_ = true;
    }
  }
  ~LargeDecodeSlot() {
    if (held_) decodes_.fetch_sub(1, std::memory_order_acq_rel);
  }
  LargeDecodeSlot(const LargeDecodeSlot&) = delete;
  LargeDecodeSlot& operator=(const LargeDecodeSlot&) = delete;

  bool ok() const { return !refused_; }

 private:
  std::atomic<int>& decodes_;
  bool held_ = false;
  bool refused_ = false;
};

// The reactor of one call. It keeps what the intake wants done once the answer has gone out and
// lets it go when the call is over: OnDone comes once the status has been sent. Deletes itself.
class AnsweringReactor final : public grpc::ServerUnaryReactor {
 public:
  void FinishThen(grpc::Status status, intake::AfterAnswer after) {
    after_ = std::move(after);  // before Finish: the call may be over before it returns
    Finish(std::move(status));
  }
  void OnDone() override { delete this; }  // after_ does its work
  // OnDone never waits (after_ is a wake-up: a signal), so the runtime may run it, and free the
  // call, on the thread that saw the call end, as it does for its own default reactor. Otherwise
  // every call's end is handed to the runtime's executor thread: a wake-up, a thread switch and
  // the call's memory freed from a cold cache, some 6 µs of a report's 30 flat out. The hook is
  // public in the runtime's headers and kept for reactors whose reactions are trivial.
  bool InternalInlineable() override { return true; }

 private:
  intake::AfterAnswer after_;
};

template <typename Request>
grpc::Status Decode(const grpc::ByteBuffer& payload, Request* request,
                    const metrics::ServerMetrics& metrics) {
  grpc::ByteBuffer buffer(payload);  // shares the slices, copies no bytes
  last_parse_error.clear();
  grpc::ProtoBufferReader reader(&buffer);
  if (request->ParseFromZeroCopyStream(&reader)) return grpc::Status::OK;
  metrics.refused_undecodable().Increment();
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

// Thread-safe: the runtime calls the methods concurrently; only the count of large decodes
// changes, atomically.
class RawMonitorService final : public RawService {
 public:
  RawMonitorService(MonitorServiceServer& implementation, const metrics::ServerMetrics& metrics)
      : implementation_(implementation), metrics_(metrics) {}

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
    auto* reactor = new AnsweringReactor;
    // Held until the report is with the implementation, which counts what it keeps.
    LargeDecodeSlot slot(large_decodes_, payload->Length());
    intake::Report request(std::in_place_type<Request>);
    grpc::Status status =
        slot.ok() ? Decode(*payload, &std::get<Request>(request), metrics_) : Overloaded();
    if (!status.ok()) {
      reactor->Finish(status);
      return reactor;
    }
    // The answer may come later, from another thread: the reactor and the response buffer live
    // until Finish.
    implementation_.Run(
        context, std::move(request),
        [reactor, response](const grpc::Status& result, const service::ResultResponse& reply,
                            intake::AfterAnswer after) {
          grpc::Status answer = result;
          if (answer.ok()) {
            bool own_buffer = false;
            answer = grpc::GenericSerialize<grpc::ProtoBufferWriter, service::ResultResponse>(
                reply, response, &own_buffer);
          }
          reactor->FinishThen(std::move(answer), std::move(after));
        });
    return reactor;
  }

  grpc::Status Overloaded() {
    metrics_.refused_overloaded().Increment();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "server overloaded: " + std::to_string(kLargeDecodes) +
                            " reports of 1 MiB or more being received");
  }

  MonitorServiceServer& implementation_;
  const metrics::ServerMetrics& metrics_;
  std::atomic<int> large_decodes_{0};
};

// The answer to a call whose path names no method of this server.
grpc::Status UnknownCall(std::string_view path) {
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
  explicit UnknownCallService(const metrics::ServerMetrics& metrics) : metrics_(metrics) {}
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    metrics_.refused_unknown_method().Increment();
    return new RefusingReactor(UnknownCall(context->method()));
  }

 private:
  const metrics::ServerMetrics& metrics_;
};

class Registration final : public MonitorServiceRegistration {
 public:
  Registration(MonitorServiceServer& implementation, const metrics::ServerMetrics& metrics)
      : methods_(implementation, metrics), unknown_(metrics) {}
  RawMonitorService& methods() { return methods_; }
  UnknownCallService& unknown() { return unknown_; }

 private:
  RawMonitorService methods_;
  UnknownCallService unknown_;
};

}  // namespace

void MonitorServiceServer::Run(grpc::CallbackServerContext* context, intake::Report request,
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
    grpc::ServerBuilder& builder, MonitorServiceServer& implementation,
    const metrics::ServerMetrics& metrics) {
  static std::once_flag log_handler_set;
  std::call_once(log_handler_set, [] { google::protobuf::SetLogHandler(&KeepParseError); });
  auto registration = std::make_unique<Registration>(implementation, metrics);
  builder.RegisterService(&registration->methods());
  builder.RegisterCallbackGenericService(&registration->unknown());
  return registration;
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

void server::Run(grpc::CallbackServerContext*, intake::Report request, Done done) {
  const size_t kind = request.index();
  intake_.Accept(std::move(request), [this, kind, done = std::move(done)](
                                         absl::Status accepted, intake::AfterAnswer after) {
    service::ResultResponse reply;
    const grpc::Status status = Answer(accepted, kind, metrics_, &reply);
    done(status, reply, std::move(after));
  });
}

grpc::Status server::AcceptAndWait(intake::Report report, service::ResultResponse* reply) {
  absl::Notification answered;
  grpc::Status status;
  Run(nullptr, std::move(report),
      [&](const grpc::Status& result, const service::ResultResponse& answer, intake::AfterAnswer) {
        status = result;
        *reply = answer;
        answered.Notify();
      });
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
