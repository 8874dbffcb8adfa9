#include "rpc/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "common/testing/temp_directory.h"
#include "gtest/gtest.h"
#include "rpc/testing/test_certificates.h"
#include "rpc/tls_credentials.h"
#include "rpc/tls_server_buffers.h"
#include "rpc/transport_work.h"

namespace monitor::rpc {
namespace {

// Before any credentials exist in this process, as the program's main does it.
const bool kTransportDefaultsSet = (SetTransportDefaults(), true);

// Counts calls and notes the client address of each, which tells connections apart. A report
// whose sysNo is kSlow takes kSlowCall to answer.
constexpr char kSlow[] = "slow";
constexpr absl::Duration kSlowCall = absl::Seconds(1);

class CountingServer final : public UnimplementedMonitorServiceServer {
 public:
  void Run(grpc::ServerContextBase* context, intake::Report request, Done done) override {
    const auto* report = std::get_if<service::BasisCurrentMonitor>(&request);
    if (report == nullptr) {
      UnimplementedMonitorServiceServer::Run(context, std::move(request), std::move(done));
      return;
    }
    calls_.fetch_add(1);
    {
      absl::MutexLock lock(&mu_);
      peers_.insert(context->peer());
    }
    if (report->sysno() == kSlow) {
      slow_in_progress_.store(true);
      absl::SleepFor(kSlowCall);
      slow_in_progress_.store(false);
    }
    service::ResultResponse reply;
    reply.set_msg("ok");
    done(grpc::Status::OK, reply, intake::AfterAnswer());
  }
  int calls() const { return calls_.load(); }
  bool slow_in_progress() const { return slow_in_progress_.load(); }
  size_t peers() {
    absl::MutexLock lock(&mu_);
    return peers_.size();
  }

 private:
  std::atomic<int> calls_{0};
  std::atomic<bool> slow_in_progress_{false};
  absl::Mutex mu_;
  std::set<std::string> peers_ ABSL_GUARDED_BY(mu_);
};

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TlsServer on a listener of its own at an OS-chosen port, serving on a thread of the
// fixture's.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTransportDefaultsSet);
    test::KeyAndCertificate server = authority_.IssueServer();
    certificate_ = folder_.Write("server.crt", server.certificate_pem);
    key_ = folder_.Write("server.key", server.key_pem);
    client_ca_ = folder_.Write("ca.crt", authority_.certificate_pem());
    StartServer({});
  }

  void TearDown() override { StopServer(); }

  // Starts a server with `connections` on a listener of its own.
  void StartServer(const ConnectionOptions& connections) {
    absl::StatusOr<KeyPair> pair = LoadKeyPair(certificate_, key_);
    ASSERT_TRUE(pair.ok()) << pair.status();
    absl::StatusOr<std::unique_ptr<Listener>> listener = Listener::Open("");
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = std::move(*listener);
    absl::StatusOr<std::unique_ptr<TlsServer>> server_or =
        TlsServer::Start(MakeServerCredentials(*pair, LoadClientCaPool(client_ca_)),
                         implementation_, metrics_, connections);
    ASSERT_TRUE(server_or.ok()) << server_or.status();
    server_ = std::move(*server_or);
    serving_ = std::thread([this] { served_ = server_->Serve(*listener_); });
  }

  void StopServer() {
    if (server_ != nullptr) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
  }

  // A stub on a channel of its own, with `client`'s certificate.
  std::unique_ptr<service::MonitorService::Stub> Connect(const test::KeyAndCertificate& client) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = authority_.certificate_pem();
    options.pem_private_key = client.key_pem;
    options.pem_cert_chain = client.certificate_pem;
    return service::MonitorService::NewStub(grpc::CreateChannel(
        "localhost:" + std::to_string(listener_->port()), grpc::SslCredentials(options)));
  }

  static grpc::Status Call(service::MonitorService::Stub& stub, const std::string& sys_no = "",
                           const std::string& bulk = "") {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    service::BasisCurrentMonitor report;
    report.set_sysno(sys_no);
    report.set_time(bulk);
    service::ResultResponse reply;
    return stub.AddBasisCurrentMonitor(&context, report, &reply);
  }

  grpc::Status Call(const test::KeyAndCertificate& client) { return Call(*Connect(client)); }

  // Runs a TLS handshake with OpenSSL as the client, offering TLS versions up to
  // `max_version` and, for TLS 1.2, only `ciphers`; true when it completes.
  bool Handshake(int max_version, const char* ciphers) {
    test::KeyAndCertificate client = authority_.IssueClient();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(context, 0);  // Lets the client offer old versions at all.
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, max_version);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(context, ciphers);
    BIO* bio = BIO_new_mem_buf(client.certificate_pem.data(), -1);
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(client.key_pem.data(), -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    SSL_CTX_use_certificate(context, certificate);
    SSL_CTX_use_PrivateKey(context, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn);

    SSL* ssl = SSL_new(context);
    int fd = ConnectLoopback(listener_->port());
    SSL_set_fd(ssl, fd);
    bool done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return done;
  }

  const monitor::test::TempDirectory folder_;
  std::string certificate_, key_, client_ca_;  // the server's TLS files in folder_
  test::TestAuthority authority_{"tls server test CA"};
  CountingServer implementation_;
  metrics::Registry registry_;
  metrics::ServerMetrics metrics_{registry_};
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<TlsServer> server_;
  std::thread serving_;
  absl::Status served_;
};

TEST_F(TlsServerTest, CallsOverMutualTlsReachTheService) {
  grpc::Status status = Call(authority_.IssueClient());
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(implementation_.calls(), 1);
  // The started server runs its transports' work on the threads that polled for it: the switch
  // links with the gRPC of this build, and the server turned it.
  EXPECT_TRUE(TransportWorkStaysOnPollers());
}

// With the buffers released, every new TLS state of the process (gRPC's among them) has the mode
// that gives them back; without, none has. Calls over mutual TLS go through either way, with
// reports of a few hundred bytes and of a megabyte, whose records take the buffers again.
TEST_F(TlsServerTest, IdleConnectionsGiveBackTheirTlsBuffersWhenAsked) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "kept");
    StopServer();
    StartServer({.release_idle_buffers = release});
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL* ssl = SSL_new(context);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ((SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0, release);
    SSL_free(ssl);
    SSL_CTX_free(context);

    const int calls_before = implementation_.calls();
    std::unique_ptr<service::MonitorService::Stub> agent = Connect(authority_.IssueClient());
    for (const size_t bulk : {0, 100, 1 << 20, 0, 1 << 20, 300}) {
      const grpc::Status status = Call(*agent, "", std::string(bulk, 'x'));
      ASSERT_TRUE(status.ok()) << bulk << " bytes: " << status.error_message();
    }
    EXPECT_EQ(implementation_.calls(), calls_before + 6);
  }
}

TEST_F(TlsServerTest, OffersTls12OnlyWithEcdheAeadSuitesAndTls13) {
  struct Case {
    const char* name;
    int max_version;
    const char* ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, nullptr, true},
      {"ECDHE AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384", false},
      {"RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
      {"TLS 1.1", TLS1_1_VERSION, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Handshake(c.max_version, c.ciphers), c.accepted);
  }
}

TEST_F(TlsServerTest, ShutdownEndsServingAndRefusesConnections) {
  ASSERT_TRUE(Call(authority_.IssueClient()).ok());
  server_->Shutdown();
  serving_.join();
  EXPECT_TRUE(served_.ok()) << served_;
  EXPECT_EQ(ConnectLoopback(listener_->port()), -1);
  server_->Shutdown();  // A second stop changes nothing.
}

// While a stop waits for the calls in progress to end, a new connection is already refused (a
// client or a balancer goes elsewhere) rather than accepted and then failed.
TEST_F(TlsServerTest, AStopRefusesConnectionsBeforeTheCallsInProgressEnd) {
  std::thread slow(
      [stub = Connect(authority_.IssueClient())] { Call(*stub, kSlow).IgnoreError(); });
  for (int i = 0; i < 2000 && !implementation_.slow_in_progress(); ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  ASSERT_TRUE(implementation_.slow_in_progress());
  std::thread stop([this] { server_->Shutdown(); });
  bool refused = false;
  bool call_in_progress = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    call_in_progress = implementation_.slow_in_progress();
    const int fd = ConnectLoopback(listener_->port());
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(call_in_progress);  // refused before the call in progress had ended
  stop.join();
  slow.join();
}

TEST_F(TlsServerTest, AConnectionPastItsAgeIsReplacedAndCallsInFlightGetTheirGrace) {
  constexpr absl::Duration kAge = absl::Milliseconds(250);
  struct Case {
    const char* name;
    ConnectionOptions connections;
    bool moves;           // the client's calls go over more than one connection
    bool slow_call_done;  // a call in flight when the connection ages is answered
  };
  const Case cases[] = {
      {"no age", {}, false, true},
      {"age, no grace", {.max_age = kAge}, true, true},
      {"age, grace longer than the call",
       {.max_age = kAge, .max_age_grace = absl::Seconds(10)},
       true,
       true},
      {"age, grace shorter than the call",
       {.max_age = kAge, .max_age_grace = absl::Milliseconds(100)},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    StartServer(c.connections);
    const test::KeyAndCertificate client = authority_.IssueClient();
    const size_t peers_before = implementation_.peers();

    // The slow call is the first on its connection, so the connection ages while it runs.
    EXPECT_EQ(Call(*Connect(client), kSlow).ok(), c.slow_call_done);

    // Calls on one channel over some four ages; each connection it uses shows as a client
    // address of its own.
    std::unique_ptr<service::MonitorService::Stub> agent = Connect(client);
    const size_t agent_peers_before = implementation_.peers();
    EXPECT_EQ(agent_peers_before, peers_before + 1);
    for (int i = 0; i < 24; ++i) {
      ASSERT_TRUE(Call(*agent).ok());
      absl::SleepFor(absl::Milliseconds(50));
    }
    const size_t agent_connections = implementation_.peers() - agent_peers_before;
    if (c.moves) {
      EXPECT_GE(agent_connections, 2u);
    } else {
      EXPECT_EQ(agent_connections, 1u);
    }
  }
}

}  // namespace
}  // namespace monitor::rpc
