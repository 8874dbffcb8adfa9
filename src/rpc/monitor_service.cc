#include "rpc/monitor_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "google/protobuf/stubs/logging.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/impl/codegen/proto_buffer_reader.h"
#include "grpcpp/impl/codegen/proto_utils.h"
#include "rpc/call_gate.h"
#include "rpc/call_identity.h"

namespace monitor::rpc {
namespace {

constexpr std::string_view kServiceName = "service.MonitorService";

grpc::Status NotImplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string("method ").append(method).append(" not implemented"));
}

// What protobuf reported about the last message that failed to parse on this thread; it names the
// fault (for instance the string field that is not UTF-8), which the agent gets in its status.
// Kept in a fixed buffer, trivially destructible: on Windows (mingw-w64's threads library) a
// thread-local object with a destructor can deadlock the exit of a std::thread against a thread
// that gRPC made with CreateThread exiting at the same moment, which hung the server's stop.
// Protobuf's texts name a field of this service's messages: far shorter than the buffer.
struct ParseError {
  char text[1024];
  size_t size;
};
thread_local ParseError last_parse_error{};

// Protobuf reports parse faults through its log, which would otherwise go to standard error for
// every bad request an agent sends. Keep the text for the reply instead.
void KeepParseError(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                    const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR) return;
  last_parse_error.size = message.copy(last_parse_error.text, sizeof last_parse_error.text);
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

template <typename Request>
grpc::Status Decode(const grpc::ByteBuffer& payload, Request* request,
                    const metrics::ServerMetrics& metrics) {
  grpc::ByteBuffer buffer(payload);  // shares the slices, copies no bytes
  last_parse_error.size = 0;
  grpc::ProtoBufferReader reader(&buffer);
  if (request->ParseFromZeroCopyStream(&reader)) return grpc::Status::OK;
  metrics.refused_undecodable().Increment();
  std::string text = "grpc: error unmarshalling request: ";
  if (last_parse_error.size == 0) {
    text.append("cannot parse invalid wire-format data");
  } else {
    text.append(last_parse_error.text, last_parse_error.size);
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(text));
}

// Decodes `payload` as a report of the kind at the variant's index `Kind` into `report`.
template <size_t Kind>
grpc::Status DecodeKind(const grpc::ByteBuffer& payload, intake::Report& report,
                        const metrics::ServerMetrics& metrics) {
  return Decode(payload, &report.emplace<Kind>(), metrics);
}

// The decoder of each method, by the method's index in service.MonitorService, which is the index
// of its report's kind in intake::Report.
using Decoder = grpc::Status (*)(const grpc::ByteBuffer&, intake::Report&,
                                 const metrics::ServerMetrics&);
template <size_t... Kinds>
constexpr std::array<Decoder, sizeof...(Kinds)> MakeDecoders(std::index_sequence<Kinds...>) {
  return {&DecodeKind<Kinds>...};
}
constexpr std::array<Decoder, intake::kReportKinds> kDecoders =
    MakeDecoders(std::make_index_sequence<intake::kReportKinds>());

// Every method registered raw and asynchronous: the program decodes the payload itself (one that
// does not decode is answered INTERNAL with the decoder's text; a decoded request is handed to the
// implementation by value, with no copy), and the calls arrive on the registration's own queues.
using RawService = service::MonitorService::WithRawMethod_AddSystemInfoMonitor<
    service::MonitorService::WithRawMethod_AddAlarmInfoMonitor<
        service::MonitorService::WithRawMethod_AddBasisCurrentMonitor<
            service::MonitorService::WithRawMethod_AddMemoryCurrentMonitor<
                service::MonitorService::WithRawMethod_AddDiskCurrentMonitor<
                    service::MonitorService::WithRawMethod_AddNetworkCurrentMonitor<
                        service::MonitorService::Service>>>>>>;

class RawMonitorService final : public RawService {
 public:
  // Asks for the next call of the method at `index`, announced on `queue` with `tag`.
  void Request(int index, grpc::ServerContext* context, grpc::ByteBuffer* payload,
               grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>* responder,
               grpc::ServerCompletionQueue* queue, void* tag) {
    RequestAsyncUnary(index, context, payload, responder, queue, queue, tag);
  }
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

// What a queue's thread takes from it: the next step of a call.
class QueueTag {
 public:
  // `ok` is the queue's: false when the step did not happen (no call came before the server shut
  // down, or the call was cancelled before its answer went out).
  virtual void Proceed(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

class Registration;

// One call of a monitor method, from the request for it to its end. It keeps what the intake wants
// done once the answer has gone out and lets it go when the call is over. Deletes itself.
class MethodCall final : public QueueTag {
 public:
  MethodCall(Registration& registration, int method, grpc::ServerCompletionQueue* queue)
      : registration_(registration), method_(method), queue_(queue) {}

  void Post(RawMonitorService& service) {
    service.Request(method_, &context_, &payload_, &responder_, queue_, this);
  }
  void Proceed(bool ok) override;

 private:
  ~MethodCall() = default;

  // Decodes the payload and hands the report to the implementation, which answers through
  // FinishThen, at once or later and from any thread.
  void Handle();
  void FinishThen(const grpc::Status& status, intake::AfterAnswer after) {
    after_ = std::move(after);  // before Finish: the call may be over before it returns
    if (status.ok()) {
      responder_.Finish(response_, status, this);
    } else {
      responder_.FinishWithError(status, this);
    }
  }

  Registration& registration_;
  const int method_;
  grpc::ServerCompletionQueue* const queue_;
  bool requested_ = false;  // the call has come; its next step is its end
  grpc::ServerContext context_;
  grpc::ByteBuffer payload_;
  grpc::ByteBuffer response_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_{&context_};
  intake::AfterAnswer after_;
};

// One call that matches no method of the server, answered at once, reading nothing. Deletes
// itself.
class UnknownMethodCall final : public QueueTag {
 public:
  UnknownMethodCall(Registration& registration, grpc::ServerCompletionQueue* queue)
      : registration_(registration), queue_(queue) {}

  void Post(grpc::AsyncGenericService& service) {
    service.RequestCall(&context_, &stream_, queue_, queue_, this);
  }
  void Proceed(bool ok) override;

 private:
  ~UnknownMethodCall() = default;

  Registration& registration_;
  grpc::ServerCompletionQueue* const queue_;
  bool requested_ = false;  // the call has come; its next step is its end
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
};

// The gRPC-side objects of the monitor service: the service, the completion queues its calls come
// on, one thread for each queue, and the calls asked for. gRPC's callback interface would run the
// calls on threads of its own, as many as half the machine's cores, each of which also polls the
// connections; fewer threads, each busier, sleep and wake less often per call.
//
// Start and Stop run on the server's owner's thread; the queues' threads run the calls' steps; the
// count of calls is atomic.
class Registration final : public MonitorServiceRegistration {
 public:
  Registration(grpc::ServerBuilder& builder, MonitorServiceServer& implementation,
               const metrics::ServerMetrics& metrics, CallGate* gate, size_t threads)
      : implementation_(implementation), metrics_(metrics), gate_(gate) {
    builder.RegisterService(&service_);
    builder.RegisterAsyncGenericService(&unknown_);
    for (size_t i = 0; i < threads; ++i) queues_.push_back(builder.AddCompletionQueue());
  }
  ~Registration() override { Stop(); }

  void Start() override {
    for (const auto& queue : queues_) {
      for (int method = 0; method < static_cast<int>(intake::kReportKinds); ++method) {
        for (int i = 0; i < kAskedAhead; ++i) RequestMethod(method, queue.get());
      }
      RequestUnknown(queue.get());
    }
    for (const auto& queue : queues_) {
      threads_.emplace_back([queue = queue.get()] {
        NameThisThread("rpc-calls");
        Drain(*queue);
      });
    }
  }

  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    // The server has shut down: the calls it had been asked for have ended with ok false, and
    // those in progress end once answered. Only then may the queues shut down, as an operation
    // begun on a queue that is shut down aborts the process.
    stopping_.store(true);
    {
      absl::MutexLock lock(&mu_);
      mu_.Await(absl::Condition(
          +[](std::atomic<int64_t>* calls) { return calls->load() == 0; }, &calls_));
    }
    for (const auto& queue : queues_) queue->Shutdown();
    for (std::thread& thread : threads_) thread.join();
    if (threads_.empty()) {
      for (const auto& queue : queues_) Drain(*queue);  // a server that never started
    }
  }

  // Asks for the next call of `method` on `queue`, unless the server is stopping.
  void RequestMethod(int method, grpc::ServerCompletionQueue* queue) {
    if (stopping_.load()) return;
    calls_.fetch_add(1);
    (new MethodCall(*this, method, queue))->Post(service_);
  }
  // Asks for the next call of no method of the server on `queue`, unless the server is stopping.
  void RequestUnknown(grpc::ServerCompletionQueue* queue) {
    if (stopping_.load()) return;
    calls_.fetch_add(1);
    (new UnknownMethodCall(*this, queue))->Post(unknown_);
  }
  // A call asked for is over and gone.
  void Ended() {
    if (calls_.fetch_sub(1) == 1) absl::MutexLock lock(&mu_);  // wakes Stop, should it wait
  }

  MonitorServiceServer& implementation() { return implementation_; }
  const metrics::ServerMetrics& metrics() const { return metrics_; }
  CallGate* gate() const { return gate_; }
  std::atomic<int>& large_decodes() { return large_decodes_; }

 private:
  // Calls of each method asked for ahead on each queue. A call that finds none waits in gRPC
  // until its queue's thread asks again.
  static constexpr int kAskedAhead = 8;

  // Runs the steps that come on `queue` until it has shut down and is empty.
  static void Drain(grpc::ServerCompletionQueue& queue) {
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) static_cast<QueueTag*>(tag)->Proceed(ok);
  }

  MonitorServiceServer& implementation_;
  const metrics::ServerMetrics& metrics_;
  CallGate* const gate_;  // null: every call is admitted
  RawMonitorService service_;
  grpc::AsyncGenericService unknown_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> threads_;   // one per queue: started by Start, joined by Stop
  std::atomic<bool> stopping_{false};  // no more calls are asked for
  std::atomic<int64_t> calls_{0};      // asked for and not yet over
  std::atomic<int> large_decodes_{0};  // see LargeDecodeSlot
  absl::Mutex mu_;                     // taken by Stop to wait for calls_ to reach zero
  bool stopped_ = false;
};

void MethodCall::Proceed(bool ok) {
  if (requested_ || !ok) {
    // The answer has gone out, or the call was cancelled first, or no call came before the server
    // shut down. The count drops once the call's memory is gone.
    Registration& registration = registration_;
    delete this;  // after_ does its work
    registration.Ended();
    return;
  }
  requested_ = true;
  registration_.RequestMethod(method_, queue_);
  Handle();
}

void MethodCall::Handle() {
  const metrics::ServerMetrics& metrics = registration_.metrics();
  // Held until the report is with the implementation, which counts what it keeps.
  LargeDecodeSlot slot(registration_.large_decodes(), payload_.Length());
  intake::Report request;
  grpc::Status status;
  if (slot.ok()) {
    status = kDecoders[static_cast<size_t>(method_)](payload_, request, metrics);
  } else {
    metrics.refused_overloaded().Increment();
    status = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "server overloaded: " + std::to_string(kLargeDecodes) +
                              " reports of 1 MiB or more being received");
  }
  payload_.Clear();
  if (status.ok() && registration_.gate() != nullptr) {
    status = registration_.gate()->Admit(context_, request);
  }
  if (!status.ok()) {
    FinishThen(status, intake::AfterAnswer());
    return;
  }
  // The answer may come later, from another thread: the call lives until its answer is out.
  registration_.implementation().Run(
      &context_, std::move(request),
      [this](const grpc::Status& result, const service::ResultResponse& reply,
             intake::AfterAnswer after) {
        grpc::Status answer = result;
        if (answer.ok()) {
          bool own_buffer = false;
          answer = grpc::GenericSerialize<grpc::ProtoBufferWriter, service::ResultResponse>(
              reply, &response_, &own_buffer);
        }
        FinishThen(answer, std::move(after));
      });
}

void UnknownMethodCall::Proceed(bool ok) {
  if (requested_ || !ok) {
    Registration& registration = registration_;
    delete this;
    registration.Ended();
    return;
  }
  requested_ = true;
  registration_.RequestUnknown(queue_);
  registration_.metrics().refused_unknown_method().Increment();
  stream_.Finish(UnknownCall(context_.method()), this);
}

// The threads that take the monitor service's calls: a quarter of the cores, rounded up, at least
// two. Fewer cost less per call but are all busy sooner: on 15 cores three took 5-9% less
// processor time per report than four, yet over 16 connections in batch mode they were all busy at
// 80,000-84,000 calls a second, where four answered 100,000 (and gRPC's own seven some 95,000).
size_t CallThreads() {
  return std::clamp<size_t>((std::thread::hardware_concurrency() + 3) / 4, 2, 16);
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

std::unique_ptr<MonitorServiceRegistration> RegisterMonitorServiceServer(
    grpc::ServerBuilder& builder, MonitorServiceServer& implementation,
    const metrics::ServerMetrics& metrics, CallGate* gate) {
  static std::once_flag log_handler_set;
  std::call_once(log_handler_set, [] { google::protobuf::SetLogHandler(&KeepParseError); });
  return std::make_unique<Registration>(builder, implementation, metrics, gate, CallThreads());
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

grpc::Status server::AddSystemInfoMonitor(grpc::ServerContextBase*,
                                          service::SystemInfoMonitor request,
                                          service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddAlarmInfoMonitor(grpc::ServerContextBase*,
                                         service::AlarmInfoMonitor request,
                                         service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddBasisCurrentMonitor(grpc::ServerContextBase*,
                                            service::BasisCurrentMonitor request,
                                            service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddMemoryCurrentMonitor(grpc::ServerContextBase*,
                                             service::MemoryCurrentMonitor request,
                                             service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddDiskCurrentMonitor(grpc::ServerContextBase*,
                                           service::DiskCurrentMonitor request,
                                           service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

grpc::Status server::AddNetworkCurrentMonitor(grpc::ServerContextBase*,
                                              service::NetworkCurrentMonitor request,
                                              service::ResultResponse* reply) {
  return AcceptAndWait(std::move(request), reply);
}

}  // namespace monitor::rpc
