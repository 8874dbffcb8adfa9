/*
 * Drives the monitor service's call dispatch through a real gRPC server and client over mutual
 * TLS, with small implementations of Run standing where the intake would. The fixture issues
 * certificates, registers an implementation, builds the server and starts the registration; calls
 * then go in as raw bytes or through the generated stub. The registration decodes each payload
 * into a report, Run answers through `done`, and the tests compare status, reply bytes and what
 * Run saw. Some implementations delay the answer or the work after it, to check the order of
 * sending and stopping. The last tests use no running server.
 */
#include "rpc/monitor_service.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "rpc/testing/test_certificates.h"

namespace monitor::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records, for each call that reaches it, the method and the request's wire form.
class RecordingServer final : public UnimplementedMonitorServiceServer {
 public:
  // `method` is rebuilt from the kind of the decoded report, not read from the call's path, so a
  // path routed to the wrong kind shows up as a wrong name.
  struct Call {
    std::string method;
    std::string request;
  };

  // Returns a copy made under the lock, since Run adds to the list on the registration's threads.
  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }

  // The name comes from the variant's index: a report holding a BasisCurrentMonitor is recorded as
  // "AddBasisCurrentMonitor". Record has released the lock by the time `done` runs.
  void Run(grpc::ServerContextBase*, intake::Report request, Done done) override {
    service::ResultResponse reply;
    const grpc::Status status =
        Record("Add" + std::string(metrics::kReportKinds[request.index()].message_name),
               intake::MessageOf(request), &reply);
    done(status, reply, intake::AfterAnswer());
  }

 private:
  grpc::Status Record(const std::string& method, const google::protobuf::Message& request,
                      service::ResultResponse* reply) {
    absl::MutexLock lock(&mu_);
    // Encoding the decoded message again lets a test compare it with the bytes the client sent: a
    // field lost or altered in decoding would make them differ.
    calls_.push_back({method, request.SerializeAsString()});
    reply->set_msg("ok");
    return grpc::Status::OK;
  }

  mutable absl::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
};

// Provides only one operation; the others keep their default answer.
class SystemInfoOnlyServer final : public UnimplementedMonitorServiceServer {
 public:
  void Run(grpc::ServerContextBase* context, intake::Report request, Done done) override {
    if (!std::holds_alternative<service::SystemInfoMonitor>(request)) {
      // The base class words its refusal from the report's index, so the report goes on whole.
      // `done` is moved away here, and the return keeps it from being called a second time.
      UnimplementedMonitorServiceServer::Run(context, std::move(request), std::move(done));
      return;
    }
    service::ResultResponse reply;
    reply.set_msg("ok");
    done(grpc::Status::OK, reply, intake::AfterAnswer());
  }
};

// A real server and client on the loopback interface, over mutual TLS.
class DispatchTest : public ::testing::Test {
 protected:
  void StartServer(MonitorServiceServer& implementation) {
    test::TestAuthority authority("dispatch test CA");
    test::KeyAndCertificate server = authority.IssueServer();
    test::KeyAndCertificate client = authority.IssueClient();

    // The handshake fails for a client without a certificate that chains to the authority below,
    // so the client options must carry one.
    grpc::SslServerCredentialsOptions server_options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    server_options.pem_root_certs = authority.certificate_pem();
    server_options.pem_key_cert_pairs.push_back({server.key_pem, server.certificate_pem});

    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. BuildAndStart fills in `port`, so the channel can
    // only be created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(server_options), &port);
    // Registration comes before BuildAndStart, because the builder fixes the server's services and
    // completion queues then; Start comes after, because calls can only be requested from a
    // running server.
    registration_ = RegisterMonitorServiceServer(builder, implementation, metrics_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    registration_->Start();

    grpc::SslCredentialsOptions client_options;
    client_options.pem_root_certs = authority.certificate_pem();
    client_options.pem_private_key = client.key_pem;
    client_options.pem_cert_chain = client.certificate_pem;
    // TLS checks the server's certificate against the host in this target, so the name must be one
    // the certificate carries, although the server listens on 127.0.0.1.
    channel_ = grpc::CreateChannel("localhost:" + std::to_string(port),
                                   grpc::SslCredentials(client_options));
    stub_ = service::MonitorService::NewStub(channel_);
  }

  // The server shuts down first, since Stop expects that and waits for the calls still open. The
  // null checks cover a test whose StartServer ended early.
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (registration_) registration_->Stop();
  }

  // Calls `path` with `payload` as the request's bytes; returns the status and the reply's bytes.
  grpc::Status CallRaw(const std::string& path, const std::string& payload,
                       std::string* reply = nullptr) {
    // The generic stub sends the bytes as they are, to any path, so a test can send payloads and
    // method names the generated client could not produce.
    grpc::GenericStub generic(channel_);
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::ClientContext context;
    absl::Mutex mu;
    bool done = false;
    grpc::Status status;
    // The callback runs on a gRPC thread and writes to this function's locals, so the function
    // must not return before `done` is set.
    generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) {
                        absl::MutexLock lock(&mu);
                        status = std::move(s);
                        done = true;
                      });
    absl::MutexLock lock(&mu);
    // Returns at once if the callback has already run; otherwise it gives up the lock while
    // waiting, so the callback can take it.
    mu.Await(absl::Condition(&done));
    // After a failure `*reply` keeps its old content. A response may be split over several slices,
    // which are joined in order.
    if (status.ok() && reply != nullptr) {
      std::vector<grpc::Slice> slices;
      response.Dump(&slices).IgnoreError();
      reply->clear();
      for (const grpc::Slice& s : slices) {
        reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    return status;
  }

  // Members are destroyed in reverse order, and this order relies on it: the server goes before
  // the registration, which must outlive it, and both go before the metrics they count in.
  metrics::Registry registry_;
  metrics::ServerMetrics metrics_{registry_};
  std::unique_ptr<MonitorServiceRegistration> registration_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<service::MonitorService::Stub> stub_;
};

TEST_F(DispatchTest, EachMethodReachesItsOperationWithTheDecodedRequest) {
  RecordingServer implementation;
  StartServer(implementation);

  service::SystemInfoMonitor system;
  system.set_sysno("s-1");
  system.set_cpuphysicalcnt(-4);
  service::AlarmInfoMonitor alarm;
  alarm.set_sysno("a-1");
  alarm.add_alarmlist()->set_businessno("b");
  service::BasisCurrentMonitor basis;
  basis.set_loadavg15(1.25);
  service::MemoryCurrentMonitor memory;
  memory.set_swaptotalmemory(UINT64_MAX);
  service::DiskCurrentMonitor disk;
  disk.add_disklist()->set_mountpoint("/");
  service::NetworkCurrentMonitor network;
  network.add_networklist()->set_name("eth0");

  struct Case {
    const char* method;
    // A reference to the common base class lets one table hold six message types; the messages
    // above must outlive the table.
    const google::protobuf::Message& request;
  };
  const Case cases[] = {
      {"AddSystemInfoMonitor", system},  {"AddAlarmInfoMonitor", alarm},
      {"AddBasisCurrentMonitor", basis}, {"AddMemoryCurrentMonitor", memory},
      {"AddDiskCurrentMonitor", disk},   {"AddNetworkCurrentMonitor", network},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string reply;
    grpc::Status status = CallRaw(std::string("/service.MonitorService/") + c.method,
                                  c.request.SerializeAsString(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // 0x12 is field 2 with a length-delimited value (2 * 8 + 2 = 18), 0x02 its length, then "ok".
    // The code was never set, so it takes no bytes.
    EXPECT_EQ(reply, std::string("\x12\x02ok", 4));
  }

  std::vector<RecordingServer::Call> calls = implementation.calls();
  // CallRaw waits for each answer, so the calls were recorded in the table's order. The size must
  // match before the loop indexes `cases`.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, cases[i].method);
    EXPECT_EQ(calls[i].request, cases[i].request.SerializeAsString());
  }

  // The generated client reaches the same operation.
  grpc::ClientContext context;
  service::ResultResponse response;
  ASSERT_TRUE(stub_->AddBasisCurrentMonitor(&context, basis, &response).ok());
  EXPECT_EQ(response.msg(), "ok");
  EXPECT_EQ(implementation.calls().back().method, "AddBasisCurrentMonitor");
}

// Fields at their default value are not put on the wire, so zero bytes are a valid message, and
// encoding it again gives zero bytes.
TEST_F(DispatchTest, AnEmptyPayloadIsAReportOfZeroValues) {
  RecordingServer implementation;
  StartServer(implementation);
  ASSERT_TRUE(CallRaw("/service.MonitorService/AddSystemInfoMonitor", "").ok());
  ASSERT_EQ(implementation.calls().size(), 1u);
  EXPECT_EQ(implementation.calls()[0].request, "");
}

TEST_F(DispatchTest, CallsThatReachNoOperationAreRefused) {
  RecordingServer implementation;
  StartServer(implementation);

  struct Case {
    std::string path;
    std::string payload;
    grpc::StatusCode code;
    std::string message;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  };
  // One byte past the limit of 4194304: 4194300 bytes of text plus 1 for the tag and 4 for the
  // length make 4194305.
  const std::string too_big(4194305 - 5, 'x');
  service::SystemInfoMonitor oversized;
  oversized.set_sysno(too_big);
  // The first three fail on their path alone, the next two in decoding, the last on its size. In
  // FF FF FF every byte says another follows, so the first tag never ends.
  const Case cases[] = {
      {"/service.MonitorService/AddCpuMonitor", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown method AddCpuMonitor for service service.MonitorService"},
      {"/service.OtherService/AddSystemInfoMonitor", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown service service.OtherService"},
      {"/nomethod", "", grpc::StatusCode::UNIMPLEMENTED, R"(malformed method name: "/nomethod")"},
      {"/service.MonitorService/AddSystemInfoMonitor", "\xff\xff\xff", grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: ", true},
      // sysNo (field 1) holding the bytes FF FE, which are not UTF-8.
      {"/service.MonitorService/AddDiskCurrentMonitor", "\x0a\x02\xff\xfe",
       grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: ", true},
      {"/service.MonitorService/AddSystemInfoMonitor", oversized.SerializeAsString(),
       grpc::StatusCode::RESOURCE_EXHAUSTED, "", true},
  };
  for (const Case& c : cases) {
    // The size tells apart cases that share a path: AddSystemInfoMonitor is called with 3 bytes
    // and with 4194305.
    SCOPED_TRACE(c.path + " " + std::to_string(c.payload.size()));
    grpc::Status status = CallRaw(c.path, c.payload);
    EXPECT_EQ(status.error_code(), c.code);
    // Only the start is compared where the rest is a library's wording; an empty prefix accepts
    // any text.
    if (c.prefix) {
      EXPECT_THAT(status.error_message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(status.error_message(), c.message);
    }
  }
  EXPECT_TRUE(implementation.calls().empty());

  // The invalid UTF-8 is named in the answer.
  grpc::Status status =
      CallRaw("/service.MonitorService/AddDiskCurrentMonitor", std::string("\x0a\x02\xff\xfe", 4));
  EXPECT_THAT(status.error_message(), HasSubstr("UTF-8"));
}

// The counterpart of the oversized case above: the limit itself is still allowed, one byte more is
// not.
TEST_F(DispatchTest, TheLargestRequestAllowedIsAccepted) {
  RecordingServer implementation;
  StartServer(implementation);
  // Tag (1 byte) + length (4 bytes) + text: 4194304 bytes in all.
  service::SystemInfoMonitor largest;
  largest.set_sysno(std::string(4194304 - 5, 'x'));
  const std::string payload = largest.SerializeAsString();
  // Keeps the sum honest: if the encoding took another size, the call below would no longer test
  // the limit.
  ASSERT_EQ(payload.size(), 4194304u);
  EXPECT_TRUE(CallRaw("/service.MonitorService/AddSystemInfoMonitor", payload).ok());
  ASSERT_EQ(implementation.calls().size(), 1u);
}

TEST_F(DispatchTest, AnOperationNotProvidedAnswersUnimplemented) {
  SystemInfoOnlyServer implementation;
  StartServer(implementation);

  grpc::ClientContext system_context;
  service::ResultResponse reply;
  EXPECT_TRUE(
      stub_->AddSystemInfoMonitor(&system_context, service::SystemInfoMonitor(), &reply).ok());

  // A ClientContext serves one call only, so the second call needs its own.
  grpc::ClientContext disk_context;
  grpc::Status status =
      stub_->AddDiskCurrentMonitor(&disk_context, service::DiskCurrentMonitor(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method AddDiskCurrentMonitor not implemented");
}

// Answers every report ok, handing over work that waits (a bounded while) for the test to say its
// client has the answer, and notes whether it had.
class WorkAfterAnswerServer final : public UnimplementedMonitorServiceServer {
 public:
  void Run(grpc::ServerContextBase*, intake::Report, Done done) override {
    service::ResultResponse reply;
    reply.set_msg("ok");
    done(grpc::Status::OK, reply, intake::AfterAnswer([this] {
           // Becomes true only if the client had its answer within 10 s. Had the work run before
           // the answer was sent, the client could not have notified, and the wait would end
           // false.
           after_client_answered_ =
               client_answered.WaitForNotificationWithTimeout(absl::Seconds(10));
           // Comes after the write above: whoever has seen `worked` also sees the result, so the
           // plain bool needs no lock.
           worked.Notify();
         }));
  }
  bool after_client_answered() const { return after_client_answered_; }  // once `worked`

  absl::Notification client_answered;
  absl::Notification worked;

 private:
  bool after_client_answered_ = false;
};

TEST_F(DispatchTest, WorkHandedOverWithTheAnswerRunsOnceTheAnswerHasGoneOut) {
  WorkAfterAnswerServer implementation;
  StartServer(implementation);
  grpc::ClientContext context;
  service::ResultResponse reply;
  ASSERT_TRUE(stub_->AddBasisCurrentMonitor(&context, service::BasisCurrentMonitor(), &reply).ok());
  implementation.client_answered.Notify();
  // Longer than the 10 s the work may wait, so work that waited in vain is reported by the check
  // below and not as a timeout here.
  ASSERT_TRUE(implementation.worked.WaitForNotificationWithTimeout(absl::Seconds(30)));
  // Work run before the answer was sent would have held it for its whole wait.
  EXPECT_TRUE(implementation.after_client_answered());
}

// Keeps the answer of the call it receives until the test gives it, from a thread of its own.
class LateAnswerServer final : public UnimplementedMonitorServiceServer {
 public:
  void Run(grpc::ServerContextBase*, intake::Report, Done done) override {
    {
      absl::MutexLock lock(&mu_);
      done_ = std::move(done);
    }
    // Notified after `done_` is stored, so a test that waits for it can call Answer. A
    // Notification may be notified only once, so each instance takes a single call.
    received.Notify();
  }
  void Answer() {
    Done done;
    {
      absl::MutexLock lock(&mu_);
      // Moved out under the lock but called outside it, so the lock is not held while the answer
      // is sent. Answer is for one use, after `received`.
      done = std::move(done_);
    }
    service::ResultResponse reply;
    reply.set_msg("ok");
    done(grpc::Status::OK, reply, intake::AfterAnswer());
  }

  absl::Notification received;

 private:
  absl::Mutex mu_;
  Done done_ ABSL_GUARDED_BY(mu_);
};

// As with a spool at shutdown: the call is cancelled, its answer comes afterwards, and the
// registration stops only once that answer has ended the call.
TEST_F(DispatchTest, StopWaitsForACallAnsweredAfterTheServerShutDown) {
  LateAnswerServer implementation;
  StartServer(implementation);
  // The stub call blocks until the call ends, so it needs its own thread. Its status is ignored,
  // because the shutdown cancels the call.
  std::thread client([this] {
    grpc::ClientContext context;
    service::ResultResponse reply;
    stub_->AddBasisCurrentMonitor(&context, service::BasisCurrentMonitor(), &reply).IgnoreError();
  });
  ASSERT_TRUE(implementation.received.WaitForNotificationWithTimeout(absl::Seconds(30)));
  absl::Notification stopped;
  std::thread stopper([&] {
    // A deadline of now cancels open calls at once; without one, Shutdown would wait for the
    // answer that the test gives only later.
    server_->Shutdown(std::chrono::system_clock::now());
    registration_->Stop();
    stopped.Notify();
  });
  // Shows that stopping is held up by the unanswered call. A slow machine cannot make this fail,
  // as stopping later also satisfies it.
  EXPECT_FALSE(stopped.WaitForNotificationWithTimeout(absl::Milliseconds(200)));
  implementation.Answer();
  EXPECT_TRUE(stopped.WaitForNotificationWithTimeout(absl::Seconds(30)));
  // Both threads use locals or members of the test, so they are joined before it ends. TearDown
  // then stops the registration again, which must do no harm.
  stopper.join();
  client.join();
}

// The registration takes method i of service.MonitorService for the report kind i: the service's
// methods are the kinds, in intake::Report's order, each taking its kind's message.
TEST(RegistrationTest, TheServiceHasOneMethodPerReportKindInItsOrder) {
  // The service is looked up in the file that defines SystemInfoMonitor, so the two must stay in
  // the same .proto file.
  const google::protobuf::ServiceDescriptor* monitor =
      service::SystemInfoMonitor::descriptor()->file()->FindServiceByName("MonitorService");
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(static_cast<size_t>(monitor->method_count()), intake::kReportKinds);
  for (size_t kind = 0; kind < intake::kReportKinds; ++kind) {
    const google::protobuf::MethodDescriptor* method = monitor->method(static_cast<int>(kind));
    // Checks the input type as well as the name: a method moved in the .proto file would otherwise
    // have its payload decoded as another kind's message.
    EXPECT_EQ(method->input_type()->name(), metrics::kReportKinds[kind].message_name) << kind;
    EXPECT_EQ(method->name(), "Add" + std::string(metrics::kReportKinds[kind].message_name));
  }
}

// A registration whose server was never built (on Windows, one stopped before it served) stops at
// once.
TEST(RegistrationTest, StopsWithoutHavingStarted) {
  metrics::Registry registry;
  metrics::ServerMetrics metrics(registry);
  UnimplementedMonitorServiceServer implementation;
  grpc::ServerBuilder builder;
  std::unique_ptr<MonitorServiceRegistration> registration =
      RegisterMonitorServiceServer(builder, implementation, metrics);
  // With no server and no Start there is nothing to wait for; a Stop that waited for threads or
  // calls would hang here. The second call checks that repeating it is harmless.
  registration->Stop();
  registration->Stop();
}

}  // namespace
}  // namespace monitor::rpc
