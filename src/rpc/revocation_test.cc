// Revocation and bound sysNo over real mutual TLS: a TlsServer on a listener of its own, its
// material reloaded by a CertificateWatcher, its calls passing a CallGate, agents on gRPC channels.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "common/testing/temp_directory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/testing/log_capture.h"
#include "rpc/call_gate.h"
#include "rpc/certificate_watcher.h"
#include "rpc/crl_expiry.h"
#include "rpc/peer_connections.h"
#include "rpc/testing/test_certificates.h"
#include "rpc/tls_credentials.h"
#include "rpc/tls_server.h"

namespace monitor::rpc {
namespace {

using logging::test::LogCapture;
using ::testing::HasSubstr;

const bool kTransportDefaultsSet = (SetTransportDefaults(), true);

// Keeps the sysNo of every report it is given: what the server would store.
class RecordingServer final : public UnimplementedMonitorServiceServer {
 public:
  void Run(grpc::ServerContextBase* context, intake::Report request, Done done) override {
    const auto* report = std::get_if<service::BasisCurrentMonitor>(&request);
    if (report == nullptr) {
      UnimplementedMonitorServiceServer::Run(context, std::move(request), std::move(done));
      return;
    }
    {
      absl::MutexLock lock(&mu_);
      stored_.push_back(report->sysno());
    }
    service::ResultResponse reply;
    reply.set_msg("ok");
    done(grpc::Status::OK, reply, intake::AfterAnswer());
  }
  std::vector<std::string> stored() {
    absl::MutexLock lock(&mu_);
    return stored_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> stored_ ABSL_GUARDED_BY(mu_);
};

// A clock the test moves by hand.
class FakeClock {
 public:
  absl::Time Now() {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  void Advance(absl::Duration by) {
    absl::MutexLock lock(&mu_);
    now_ += by;
  }
  std::function<absl::Time()> AsFunction() {
    return [this] { return Now(); };
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::Now();
};

// An agent: one channel, so one connection at a time, with its own certificate.
struct Agent {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<service::MonitorService::Stub> stub;

  grpc::Status Send(const std::string& sys_no) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    service::BasisCurrentMonitor report;
    report.set_sysno(sys_no);
    service::ResultResponse reply;
    return stub->AddBasisCurrentMonitor(&context, report, &reply);
  }
};

class RevocationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kTransportDefaultsSet); }

  void TearDown() override {
    if (server_ != nullptr) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    watcher_.reset();
    UseRevocationListAtHandshake(nullptr);
  }

  // Starts the server with `crl` (empty: no CRL file) and the gate.
  void StartServer(const std::string& crl, bool bind_sys_no) {
    const test::KeyAndCertificate server = authority_.IssueServer();
    files_ = {folder_.Write("server.crt", server.certificate_pem),
              folder_.Write("server.key", server.key_pem),
              folder_.Write("ca.crt", authority_.certificate_pem()),
              crl.empty() ? "" : folder_.Write("crl.pem", crl)};
    watcher_ = std::make_unique<CertificateWatcher>(files_);
    absl::StatusOr<KeyPair> pair = LoadKeyPair(files_.certificate_file, files_.key_file);
    ASSERT_TRUE(pair.ok()) << pair.status();
    std::string client_ca = LoadClientCaPool(files_.client_ca_file);
    absl::StatusOr<std::shared_ptr<const RevocationList>> revocations =
        LoadRevocationList(files_.crl_file, client_ca);
    ASSERT_TRUE(revocations.ok()) << revocations.status();
    certificates_ = std::make_shared<ServerCertificates>(*std::move(pair), client_ca, *revocations);
    gate_ = std::make_unique<CallGate>(peers_, certificates_, bind_sys_no, metrics_,
                                       clock_.AsFunction());
    crl_expiry_ = std::make_unique<CrlExpiryLog>(
        [this] { return certificates_->trust()->revocations(); }, clock_.AsFunction());
    // Checked by hand: each Check() is one reload interval.
    watcher_->Start(certificates_, absl::Hours(1), [this](bool reloaded) {
      gate_->AfterCheck(reloaded);
      if (reloaded) crl_expiry_->Check();
    });
    absl::StatusOr<std::unique_ptr<Listener>> listener = Listener::Open("");
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = std::move(*listener);
    ConnectionOptions connections;
    connections.peers = &peers_;
    connections.gate = gate_.get();
    absl::StatusOr<std::unique_ptr<TlsServer>> started = TlsServer::Start(
        MakeServerCredentials(certificates_), implementation_, metrics_, connections);
    ASSERT_TRUE(started.ok()) << started.status();
    server_ = std::move(*started);
    serving_ = std::thread([this] { server_->Serve(*listener_).IgnoreError(); });
  }

  // An agent with `client`'s certificate, connecting to `host` (the server's certificate names
  // localhost, which is ::1 here, and 127.0.0.1).
  Agent Connect(const test::KeyAndCertificate& client, const std::string& host = "localhost") {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = authority_.certificate_pem();
    options.pem_private_key = client.key_pem;
    options.pem_cert_chain = client.certificate_pem;
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    Agent agent;
    agent.channel = grpc::CreateCustomChannel(host + ":" + std::to_string(listener_->port()),
                                              grpc::SslCredentials(options), arguments);
    agent.stub = service::MonitorService::NewStub(agent.channel);
    return agent;
  }

  test::KeyAndCertificate Client(const std::string& name, std::vector<std::string> dns = {}) {
    test::CertificateOptions options;
    options.common_name = name;
    options.dns_names = std::move(dns);
    return authority_.Issue(options);
  }

  // Replaces the CRL file as an operator does: written beside it, then moved over it.
  void ReplaceCrl(const std::string& crl) {
    const std::string next = folder_.Write("crl.pem.new", crl);
    std::filesystem::rename(next, files_.crl_file);
  }

  // Two reload intervals: the watcher sees the new file, then sees it unchanged and takes it.
  void TwoIntervals() {
    watcher_->Check();
    watcher_->Check();
  }
  // One more: the connections shut out at the reload that have made no call since are closed.
  void OneInterval() { watcher_->Check(); }

  uint64_t Refused(const std::string& reason) {
    return reason == "sys_no_mismatch" ? metrics_.refused_sys_no_mismatch().value()
                                       : metrics_.refused_untrusted().value();
  }

  const monitor::test::TempDirectory folder_;
  test::TestAuthority authority_{"revocation test CA"};
  TlsFiles files_;
  FakeClock clock_;
  RecordingServer implementation_;
  metrics::Registry registry_;
  metrics::ServerMetrics metrics_{registry_};
  PeerConnections peers_;
  std::shared_ptr<ServerCertificates> certificates_;
  std::unique_ptr<CallGate> gate_;
  std::unique_ptr<CrlExpiryLog> crl_expiry_;
  std::unique_ptr<CertificateWatcher> watcher_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<TlsServer> server_;
  std::thread serving_;
};

TEST_F(RevocationTest, ARevokedCertificateIsRefusedAtTheHandshakeAndAnUnlistedOneServed) {
  const test::KeyAndCertificate revoked = Client("revoked");
  const test::KeyAndCertificate valid = Client("valid");
  StartServer(authority_.IssueCrl({&revoked}), false);

  const grpc::Status refused = Connect(revoked).Send("revoked");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  EXPECT_TRUE(Connect(valid).Send("valid").ok());
  EXPECT_EQ(implementation_.stored(), std::vector<std::string>{"valid"});
  // The refusal was the handshake's: no call reached the gate.
  EXPECT_EQ(Refused("untrusted_certificate"), 0u);
}

// Two agents send without pause; the CRL file is replaced to revoke one of them. From the reload
// on (two intervals after the replacement), the revoked agent gets no "ok": its calls are
// answered UNAUTHENTICATED, and one interval later its connections are closed, the busy one and
// an idle one alike, and its reconnections refused. The other agent sees no error at all.
TEST_F(RevocationTest, ACrlReplacedUnderLoadShutsOutOneAgentAndNotTheOther) {
  const test::KeyAndCertificate doomed = Client("doomed");
  const test::KeyAndCertificate kept = Client("kept");
  StartServer(authority_.IssueCrl({}), false);

  Agent idle = Connect(doomed, "127.0.0.1");
  ASSERT_TRUE(idle.Send("doomed").ok());
  ASSERT_EQ(idle.channel->GetState(false), GRPC_CHANNEL_READY);

  std::atomic<bool> reloaded{false};
  std::atomic<bool> stop{false};
  std::atomic<int> doomed_ok_before{0}, doomed_ok_after{0}, doomed_refused_after{0};
  std::atomic<int> doomed_unauthenticated{0};
  absl::Mutex first_refusal_mu;
  std::string first_refusal;  // the doomed agent's, after the reload: told in a failure
  std::atomic<int> kept_ok{0}, kept_errors{0};
  std::thread doomed_agent([&] {
    Agent agent = Connect(doomed);
    while (!stop.load()) {
      const bool after = reloaded.load();  // read before the call is sent
      const grpc::Status status = agent.Send("doomed");
      if (status.ok()) {
        ++(after ? doomed_ok_after : doomed_ok_before);
      } else if (after) {
        ++doomed_refused_after;
        if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED) ++doomed_unauthenticated;
        absl::MutexLock lock(&first_refusal_mu);
        if (first_refusal.empty()) {
          first_refusal = std::to_string(status.error_code()) + " " + status.error_message();
        }
      }
    }
  });
  std::thread kept_agent([&] {
    Agent agent = Connect(kept);
    while (!stop.load()) {
      if (agent.Send("kept").ok()) {
        ++kept_ok;
      } else {
        ++kept_errors;
      }
    }
  });
  for (int i = 0; i < 2000 && (doomed_ok_before < 50 || kept_ok < 50); ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  ReplaceCrl(authority_.IssueCrl({&doomed}));
  watcher_->Check();  // the first interval: the new file is seen, not yet taken
  const int kept_before_reload = kept_ok.load();
  watcher_->Check();  // the second: taken
  reloaded = true;
  for (int i = 0; i < 2000 && doomed_unauthenticated < 10; ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_EQ(idle.channel->GetState(false), GRPC_CHANNEL_READY);
  OneInterval();  // the connections are closed
  const bool idle_left_ready = idle.channel->WaitForStateChange(
      GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::seconds(10));
  const int unauthenticated_before_closing = doomed_unauthenticated.load();
  const int refused_before_closing = doomed_refused_after.load();
  for (int i = 0; i < 2000 && (doomed_refused_after < refused_before_closing + 20 ||
                               kept_ok < kept_before_reload + 50);
       ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  stop = true;
  doomed_agent.join();
  kept_agent.join();

  EXPECT_GT(doomed_ok_before.load(), 0);
  EXPECT_EQ(doomed_ok_after.load(), 0);
  {
    absl::MutexLock lock(&first_refusal_mu);
    EXPECT_GE(unauthenticated_before_closing, 10) << first_refusal;
  }
  // Closed: what follows is refused at the handshake (UNAVAILABLE), but for a call or two in
  // flight at the moment.
  EXPECT_GE(doomed_refused_after.load(), refused_before_closing + 20);
  EXPECT_LE(doomed_unauthenticated.load(), unauthenticated_before_closing + 2);
  EXPECT_TRUE(idle_left_ready);
  EXPECT_FALSE(idle.Send("doomed").ok());
  EXPECT_GE(kept_ok.load(), kept_before_reload + 50);
  EXPECT_EQ(kept_errors.load(), 0);
}

// A connection whose certificate's authority has left the client CA file is shut out at the
// reload as a revoked one is.
TEST_F(RevocationTest, AConnectionWhoseAuthorityLeftTheCaFileIsShutOut) {
  StartServer("", false);
  Agent agent = Connect(Client("agent"));
  ASSERT_TRUE(agent.Send("agent").ok());
  folder_.Write("ca.crt", test::TestAuthority("the next CA").certificate_pem());
  TwoIntervals();
  OneInterval();
  EXPECT_TRUE(agent.channel->WaitForStateChange(
      GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(agent.Send("agent").ok());
  EXPECT_EQ(implementation_.stored().size(), 1u);
}

// A CRL file that cannot be taken leaves the list in use, with one Error line naming the file; a
// CRL past its next update is taken and enforced, with one Error line that says so. At start,
// the same files are refused (the server stops on them).
TEST_F(RevocationTest, ACrlIsTakenOnlyWhenItDecodesAndIsSignedByTheClientCa) {
  const test::KeyAndCertificate first = Client("first");
  const test::KeyAndCertificate second = Client("second");
  const std::string revokes_first = authority_.IssueCrl({&first});
  StartServer(revokes_first, false);
  // An authority of the same name with a key of its own: its CRL passes for the CA's by name.
  test::TestAuthority impostor("revocation test CA");
  const std::string revokes_second = authority_.IssueCrl({&second});

  struct Case {
    std::string name;
    std::string crl;
    bool taken;
    std::string error;  // in the Error line
  };
  const Case cases[] = {
      {"signed by another key", impostor.IssueCrl({&second}), false,
       "CRL 1 in " + files_.crl_file + " is not signed by an authority of the client CA file"},
      {"truncated", revokes_second.substr(0, revokes_second.size() / 2), false,
       "CRL file " + files_.crl_file + " cannot be decoded"},
      {"no CRL in the file", authority_.certificate_pem(), false,
       "no CRL found in " + files_.crl_file},
      {"past its next update", authority_.IssueCrl({&second}, absl::Now() - absl::Hours(2)), true,
       "the CRL in " + files_.crl_file + " is past its next update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceCrl(revokes_first);
    TwoIntervals();
    LogCapture log;
    ReplaceCrl(c.crl);
    TwoIntervals();
    std::vector<LogCapture::Line> errors;
    for (const LogCapture::Line& line : log.Lines()) {
      if (line.level == "ERROR") errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].message, HasSubstr(c.error));
    // Which list the handshakes use: the new one, or the one in use before.
    EXPECT_EQ(Connect(first).Send("first").ok(), c.taken);
    EXPECT_EQ(Connect(second).Send("second").ok(), !c.taken);
    // At start: the server does not start on a file refused here.
    absl::StatusOr<std::shared_ptr<const RevocationList>> at_start =
        LoadRevocationList(files_.crl_file, authority_.certificate_pem());
    EXPECT_EQ(at_start.ok(), c.taken);
    if (!at_start.ok()) {
      EXPECT_THAT(std::string(at_start.status().message()), HasSubstr(c.error));
    }
  }
}

// A CRL past its next update is said once, then once a day while it stays in use.
TEST_F(RevocationTest, AnExpiredCrlIsSaidOnceADay) {
  StartServer(authority_.IssueCrl({}, absl::Now() - absl::Minutes(5)), false);
  auto lines_after = [&](absl::Duration advance) {
    LogCapture log;
    clock_.Advance(advance);
    crl_expiry_->Check();
    return log.Lines().size();
  };
  EXPECT_EQ(lines_after(absl::ZeroDuration()), 1u);
  EXPECT_EQ(lines_after(absl::Hours(1)), 0u);
  EXPECT_EQ(lines_after(absl::Hours(22)), 0u);
  EXPECT_EQ(lines_after(absl::Hours(2)), 1u);
  EXPECT_EQ(lines_after(absl::Hours(1)), 0u);
}

// With bind-sys-no, a report is taken only under a name of its certificate; a mismatch is refused,
// not stored, counted, and logged once per certificate and minute. The certificate's names are
// read once per connection.
TEST_F(RevocationTest, WithBoundSysNoAReportIsTakenOnlyUnderANameOfItsCertificate) {
  StartServer("", true);
  const test::KeyAndCertificate host_a = Client("host-a", {"a.example.net"});
  const test::KeyAndCertificate host_b = Client("host-b");
  Agent a = Connect(host_a);
  Agent b = Connect(host_b);

  struct Case {
    Agent* agent;
    std::string sys_no;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {&a, "host-a", grpc::StatusCode::OK},
      {&a, "a.example.net", grpc::StatusCode::OK},
      {&a, "host-b", grpc::StatusCode::PERMISSION_DENIED},
      {&a, "HOST-A", grpc::StatusCode::PERMISSION_DENIED},
      {&a, "", grpc::StatusCode::PERMISSION_DENIED},
      {&b, "host-b", grpc::StatusCode::OK},
      {&b, "host-a", grpc::StatusCode::PERMISSION_DENIED},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sys_no);
    EXPECT_EQ(c.agent->Send(c.sys_no).error_code(), c.code);
  }
  EXPECT_EQ(implementation_.stored(),
            (std::vector<std::string>{"host-a", "a.example.net", "host-b"}));
  EXPECT_EQ(Refused("sys_no_mismatch"), 4u);
  EXPECT_EQ(peers_.certificates_read(), 2u);  // one per connection, for seven calls

  // One line per certificate within the minute, naming the subject and the sysNo, quoted.
  std::vector<LogCapture::Line> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].message, HasSubstr("\"CN=host-a\""));
  EXPECT_THAT(lines[0].message, HasSubstr("\"host-b\""));
  EXPECT_THAT(lines[1].message, HasSubstr("\"CN=host-b\""));
  EXPECT_THAT(lines[1].message, HasSubstr("\"host-a\""));

  // A sysNo with a line break stays on its line, quoted; a minute on, the next one is logged.
  LogCapture later;
  clock_.Advance(absl::Seconds(30));
  EXPECT_EQ(a.Send("x\ny").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(later.Lines().empty());
  clock_.Advance(absl::Seconds(31));
  EXPECT_EQ(a.Send("x\ny").error_code(), grpc::StatusCode::PERMISSION_DENIED);
  lines = later.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].message, HasSubstr("\"x\\ny\""));
  EXPECT_EQ(implementation_.stored().size(), 3u);
}

}  // namespace
}  // namespace monitor::rpc
