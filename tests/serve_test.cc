// build/monitor-server serving over mutual TLS into a real PostgreSQL: the reports, the client
// certificates it takes and refuses, the start-up failures, the database down at start, and the
// stop that loses no report it accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "rpc/listener.h"
#include "rpc/testing/test_certificates.h"
#include "storage/testing/database_test.h"
#include "storage/testing/test_database.h"
#include "tests/support/client.h"
#include "tests/support/server_process.h"

namespace monitor::e2e {
namespace {

using rpc::test::CertificateOptions;
using rpc::test::KeyAndCertificate;
using rpc::test::KeyUsage;
using rpc::test::TestAuthority;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A log line's level, caller file and message (its time left out).
std::string Entry(const std::string& line) {
  std::vector<std::string> fields = absl::StrSplit(line, absl::MaxSplits('\t', 3));
  if (fields.size() != 4) return "not a log line: " + line;
  std::string caller = fields[2].substr(0, fields[2].find(':'));
  return fields[1] + " " + caller + " " + fields[3];
}

std::vector<std::string> Entries(const std::string& output) {
  std::vector<std::string> entries;
  for (const std::string& line : Lines(output)) {
    entries.push_back(line.find('\t') == std::string::npos ? line : Entry(line));
  }
  return entries;
}

service::BasisCurrentMonitor Basis(const std::string& sys_no) {
  service::BasisCurrentMonitor basis;
  basis.set_sysno(sys_no);
  basis.set_cputotalpercent(12.5);
  basis.set_connections(4294967295u);
  basis.set_loadavg1(0.5);
  basis.set_time("2024-07-24T14:01:40+08:00");
  return basis;
}

// A base directory with config.yaml and TLS material, a database of its own, and the server.
class ServeTest : public storage::test::DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    KeyAndCertificate server = authority_.IssueServer();
    base_.Write("tls/server.crt", server.certificate_pem);
    base_.Write("tls/server.key", server.key_pem);
    base_.Write("tls/ca.crt", authority_.certificate_pem());
    client_ = authority_.IssueClient();
  }

  // `db_extra` adds lines to the db section.
  void WriteConfig(const std::string& port, const std::string& uri,
                   const std::string& db_extra = "") {
    base_.Write("config.yaml", absl::StrCat("monitor:\n  server:\n    port: \"", port,
                                            "\"\n    db:\n      uri: ", uri,
                                            "\n      max-open-conns: 4\n"
                                            "      max-idle-conns: 4\n",
                                            db_extra, server_settings_));
  }

  std::unique_ptr<Process> Launch() {
    Process::Options options;
    options.environment["KELVRA_MONITOR_SERVER_PATH"] = base_.path();
    options.environment["GRPC_VERBOSITY"] = std::nullopt;
    return std::make_unique<Process>(std::move(options));
  }

  // Starts the server on a free port with `uri` (the test's database when empty); waits until
  // it serves.
  std::unique_ptr<Process> StartServer(const std::string& uri = "",
                                       const std::string& db_extra = "") {
    agent_.reset();
    port_ = FreePort();
    WriteConfig(std::to_string(port_), uri.empty() ? Uri() : uri, db_extra);
    std::unique_ptr<Process> server = Launch();
    EXPECT_TRUE(server->WaitForStdout("Serving " + std::to_string(port_) + "...\n"))
        << server->Stdout();
    return server;
  }

  // Sends `report` as the test's agent, over its one connection, or as `client` over a
  // connection of its own.
  grpc::Status Send(const google::protobuf::Message& report,
                    const KeyAndCertificate* client = nullptr) {
    std::unique_ptr<MonitorClient> own;
    MonitorClient* agent = agent_.get();
    if (client != nullptr || agent == nullptr) {
      const KeyAndCertificate& as = client != nullptr ? *client : client_;
      own = std::make_unique<MonitorClient>(port_, authority_.certificate_pem(), as.certificate_pem,
                                            as.key_pem);
      agent = own.get();
      if (client == nullptr) agent_ = std::move(own);
    }
    service::ResultResponse reply;
    grpc::Status status = agent->Send(report, &reply);
    if (status.ok() && (reply.code() != 0 || reply.msg() != "ok")) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "reply " + reply.ShortDebugString());
    }
    return status;
  }

  // The rows of `sql`, once it yields at least `count` of them.
  std::vector<std::vector<std::string>> WaitForRows(const std::string& sql, size_t count) {
    std::vector<std::vector<std::string>> rows;
    WaitFor(
        [&] {
          absl::StatusOr<std::vector<std::vector<std::string>>> got = db().Query(sql);
          if (got.ok()) rows = *std::move(got);
          return got.ok() && rows.size() >= count;
        },
        sql);
    return rows;
  }

  // Writes `content` to `name` under the base directory in one step, as an operator's tools
  // replace files (a new file moved over the old one).
  void Replace(const std::string& name, const std::string& content) {
    const std::string path = base_.Write(name + ".new", content);
    std::filesystem::rename(path, base_.path() + "/" + name);
  }

  TempDirectory base_;
  // Lines added to config.yaml's `server` section, each indented by four spaces.
  std::string server_settings_;
  TestAuthority authority_{"e2e CA"};
  KeyAndCertificate client_;
  int port_ = 0;
  std::unique_ptr<MonitorClient> agent_;
};

TEST_F(ServeTest, EachReportIsAnsweredOkAndStored) {
  std::unique_ptr<Process> server = StartServer();

  service::SystemInfoMonitor system;
  system.set_sysno("sys-1");
  system.set_hostname("主机");
  system.set_cpuphysicalcnt(-4);
  system.set_time("2024-07-24T14:01:40Z");
  service::AlarmInfoMonitor alarm;
  alarm.set_sysno("sys-1");
  alarm.set_status(2);
  alarm.set_alarminfo("disk full");
  alarm.add_alarmlist()->set_businessno("b-1");
  alarm.add_alarmlist()->set_businessno("b-2");
  service::MemoryCurrentMonitor memory;
  memory.set_sysno("sys-1");
  memory.set_virtualtotalmemory(17179869184u);
  service::DiskCurrentMonitor disk;
  disk.set_sysno("sys-1");
  disk.add_disklist()->set_mountpoint("/");
  disk.add_disklist()->set_mountpoint("/var");
  service::NetworkCurrentMonitor network;
  network.set_sysno("sys-1");
  network.add_networklist()->set_name("eth0");
  const service::BasisCurrentMonitor basis = Basis("sys-1");

  for (const google::protobuf::Message* report : std::vector<const google::protobuf::Message*>{
           &system, &alarm, &basis, &memory, &disk, &network}) {
    SCOPED_TRACE(report->GetDescriptor()->name());
    grpc::Status status = Send(*report);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }

  EXPECT_THAT(WaitForRows("SELECT sys_no, hostname, cpu_physical_cnt, time = "
                          "'2024-07-24T14:01:40Z' FROM monitor_sys_info",
                          1),
              ElementsAre(ElementsAre("sys-1", "主机", "-4", "t")));
  EXPECT_THAT(WaitForRows("SELECT sys_no, status, content FROM monitor_alarm", 1),
              ElementsAre(ElementsAre("sys-1", "2", "disk full")));
  EXPECT_THAT(WaitForRows("SELECT l.business_no FROM monitor_alarm_log l JOIN monitor_alarm a "
                          "USING (uuid, time) ORDER BY 1",
                          2),
              ElementsAre(ElementsAre("b-1"), ElementsAre("b-2")));
  EXPECT_THAT(WaitForRows("SELECT sys_no, connections, time = '2024-07-24T06:01:40Z' "
                          "FROM monitor_basis",
                          1),
              ElementsAre(ElementsAre("sys-1", "4294967295", "t")));
  EXPECT_THAT(WaitForRows("SELECT virtual_total FROM monitor_memory", 1),
              ElementsAre(ElementsAre("17179869184")));
  EXPECT_THAT(WaitForRows("SELECT mountpoint FROM monitor_disk ORDER BY 1", 2),
              ElementsAre(ElementsAre("/"), ElementsAre("/var")));
  EXPECT_THAT(WaitForRows("SELECT network_name FROM monitor_network", 1),
              ElementsAre(ElementsAre("eth0")));

  // Nothing but the announcement was logged.
  EXPECT_THAT(Entries(server->Stdout()),
              ElementsAre("Service started",
                          "INFO host/startup.cc Serving " + std::to_string(port_) + "..."));
}

TEST_F(ServeTest, OnlyClientCertificatesOfTheCaForClientUseGetIn) {
  std::unique_ptr<Process> server = StartServer();
  auto issue = [&](KeyUsage usage, absl::Duration expired_ago = absl::ZeroDuration()) {
    CertificateOptions options;
    options.common_name = "agent";
    options.usage = usage;
    if (expired_ago > absl::ZeroDuration()) {
      options.not_before = absl::Now() - absl::Hours(48);
      options.not_after = absl::Now() - expired_ago;
    }
    return authority_.Issue(options);
  };
  TestAuthority other("other CA");
  const KeyAndCertificate none;
  struct Case {
    std::string name;
    KeyAndCertificate client;
    bool accepted;
  };
  const Case cases[] = {
      {"client authentication", issue(KeyUsage::kClientAuth), true},
      {"any usage", issue(KeyUsage::kAnyUsage), true},
      {"no extended key usage", issue(KeyUsage::kNoExtension), true},
      {"server authentication only", issue(KeyUsage::kServerAuth), false},
      {"another CA", other.IssueClient(), false},
      {"expired", issue(KeyUsage::kClientAuth, absl::Hours(1)), false},
      {"no certificate", none, false},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status status = Send(Basis(c.name), &c.client);
    if (c.accepted) {
      ++accepted;
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    }
  }
  EXPECT_THAT(WaitForRows("SELECT sys_no FROM monitor_basis ORDER BY 1", accepted),
              ElementsAre(ElementsAre("any usage"), ElementsAre("client authentication"),
                          ElementsAre("no extended key usage")));
  // Refused connections are silent: no log line, nothing on standard error.
  EXPECT_EQ(Lines(server->Stdout()).size(), 2u) << server->Stdout();
  EXPECT_EQ(server->Stderr(), "");
}

TEST_F(ServeTest, FatalStartUpFailuresLogOneErrorLineAndEndWithStatusOne) {
  KeyAndCertificate other = authority_.IssueServer();
  std::unique_ptr<rpc::Listener> busy = std::move(*rpc::Listener::Open(""));
  const std::string busy_port = std::to_string(busy->port());
  const std::string tls = base_.path() + "/tls/";
  struct Case {
    std::string name;
    std::string port;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"port in use", busy_port, [] {},
       "listen tcp :" + busy_port + ": bind: Address already in use"},
      {"address and port", "127.0.0.1:9090", [] {},
       "listen tcp: address :127.0.0.1:9090: too many colons in address"},
      {"no port", "seventy", [] {}, "listen tcp: address :seventy: unknown port"},
      {"key of another certificate", "0", [&] { base_.Write("tls/server.key", other.key_pem); },
       "the private key in " + tls + "server.key does not belong to the certificate in " + tls +
           "server.crt"},
      {"missing certificate file", "0", [&] { std::filesystem::remove(tls + "server.crt"); },
       "open " + tls + "server.crt: No such file or directory"},
      // The metrics endpoint's port is checked at start as the gRPC port is (last: it keeps the
      // setting).
      {"metrics port in use", "0",
       [&] { server_settings_ = "    metrics:\n      listen: 127.0.0.1:" + busy_port + "\n"; },
       "metrics: listen tcp 127.0.0.1:" + busy_port + ": cannot listen there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare();
    WriteConfig(c.port, Uri());
    std::unique_ptr<Process> server = Launch();
    EXPECT_EQ(server->Wait(), 1);
    EXPECT_THAT(Entries(server->Stdout()),
                ElementsAre("Service started", "ERROR host/startup.cc " + c.error));
    EXPECT_EQ(ReadFile(base_.path() + "/logs/app.log"), Lines(server->Stdout()).back() + "\n");
    std::filesystem::remove_all(base_.path() + "/logs");
  }
}

TEST_F(ServeTest, AClientCaFileWithoutCertificatesIsLoggedAndEveryClientRefused) {
  const std::string ca = base_.path() + "/tls/ca.crt";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove(ca); },
       "open " + ca + ": No such file or directory"},
      {"a key, no certificate", [&] { base_.Write("tls/ca.crt", client_.key_pem); },
       "client CA file " + ca + " holds no certificate that can be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.prepare();
    std::unique_ptr<Process> server = StartServer();
    EXPECT_THAT(Entries(server->Stdout()),
                ElementsAre("Service started",
                            "ERROR host/startup.cc " + c.error +
                                ": every client certificate will be refused",
                            "INFO host/startup.cc Serving " + std::to_string(port_) + "..."));
    EXPECT_EQ(Send(Basis(c.name), &client_).error_code(), grpc::StatusCode::UNAVAILABLE);
    server.reset();
    std::filesystem::remove_all(base_.path() + "/logs");
  }
}

TEST_F(ServeTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  if (old_limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = old_limit;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<Process> server = StartServer();  // inherits the low soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const std::string hard = old_limit.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                                               : std::to_string(old_limit.rlim_max);
  EXPECT_THAT(ReadFile("/proc/" + std::to_string(server->pid()) + "/limits"),
              MatchesRegex("(.|\n)*Max open files +" + hard + " +" + hard + " +files(.|\n)*"));
}

TEST_F(ServeTest, SilentConnectionsStarveNeitherAgentsNorTheDatabasePool) {
  std::unique_ptr<Process> server = StartServer();
  // The pool warms its idle connections in the background after the start; one it opened after
  // the backends below were ended would stay, and the pool would need no new connection.
  WaitFor([&] { return Backends() == 4; }, "the pool's idle connections");
  // A server short of descriptors: 300, of which a few dozen are in use.
  rlimit low = {300, 300};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  rlimit own;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr int kSilent = 1000;
  ASSERT_GT(own.rlim_max, static_cast<rlim_t>(kSilent + 100));
  if (own.rlim_cur < kSilent + 100) {
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  // Connections that never begin their handshake, more than the server has descriptors.
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    silent.push_back(fd);
  }
  // The pool must open a new connection for the next report.
  TerminateBackends();
  grpc::Status status = Send(Basis("during the flood"));
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(WaitForRows("SELECT sys_no FROM monitor_basis", 1).size(), 1u);
  for (int fd : silent) ::close(fd);
  EXPECT_THAT(Entries(server->Stdout()),
              ElementsAre("Service started", MatchesRegex(".*Serving.*")));
}

TEST_F(ServeTest, TheConfigurationFileMustBeThereAndHoldADocument) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string line;
  };
  const Case cases[] = {
      {"missing", [] {},
       "Error opening file: open " + base_.path() + "/config.yaml: No such file or directory"},
      {"empty", [&] { base_.Write("config.yaml", ""); }, "Error decoding YAML: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::unique_ptr<Process> server = Launch();
    EXPECT_EQ(server->Wait(), 1);
    EXPECT_EQ(server->Stdout(), "Service started\n" + c.line + "\n");
    EXPECT_FALSE(std::filesystem::exists(base_.path() + "/logs/app.log"));
  }
}

TEST_F(ServeTest, AnEmptyPortListensOnAPortTheSystemChooses) {
  WriteConfig("", Uri());
  std::unique_ptr<Process> server = Launch();
  ASSERT_TRUE(server->WaitForStdout("Serving ...\n")) << server->Stdout();
  port_ = ListeningPort(server->pid());
  agent_.reset();
  ASSERT_GT(port_, 0);
  grpc::Status status = Send(Basis("chosen port"));
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(WaitForRows("SELECT sys_no FROM monitor_basis", 1).size(), 1u);
}

TEST_F(ServeTest, StopPrintsServiceStoppedAndLosesNoAcceptedReport) {
  std::unique_ptr<Process> server = StartServer();
  // Writes wait on the lock, so the reports are still pending when the stop comes.
  absl::StatusOr<std::unique_ptr<storage::test::TableLock>> lock =
      storage::test::TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  constexpr int kReports = 40;
  for (int i = 0; i < kReports; ++i) {
    grpc::Status status = Send(Basis("before stop " + std::to_string(i)));
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  server->Signal(SIGINT);
  ASSERT_TRUE(server->WaitForStdout("Service stopped\n"));
  // Only a few writes can have reached the database (one per pooled connection); the rest are
  // still with the server, which must wait for them rather than end.
  (*lock)->Release();
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), kReports);
  EXPECT_THAT(Entries(server->Stdout()),
              ElementsAre("Service started",
                          "INFO host/startup.cc Serving " + std::to_string(port_) + "...",
                          "Service stopped"));
}

// A shell starts a background job with SIGINT ignored (as `trap '' INT` or nohup-like wrappers
// do); the server waits for the signal blocked, so it still stops on it.
TEST_F(ServeTest, AnInterruptIgnoredAtStartStillStopsTheServer) {
  port_ = FreePort();
  WriteConfig(std::to_string(port_), Uri());
  Process::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "trap '' INT; exec \"$0\"", ServerBinary()};
  options.environment["KELVRA_MONITOR_SERVER_PATH"] = base_.path();
  Process server(std::move(options));
  ASSERT_TRUE(server.WaitForStdout("Serving " + std::to_string(port_) + "...\n"));
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(Lines(server.Stdout()).back(), "Service stopped");
}

TEST_F(ServeTest, StopGivesUpOnWritesThatOutlastTheGrace) {
  std::unique_ptr<Process> server = StartServer();
  absl::StatusOr<std::unique_ptr<storage::test::TableLock>> lock =
      storage::test::TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(Basis("stuck " + std::to_string(i))).ok());

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 1);
  EXPECT_THAT(Entries(server->Stdout()),
              ElementsAre("Service started",
                          "INFO host/startup.cc Serving " + std::to_string(port_) + "...",
                          "Service stopped",
                          "ERROR host/startup.cc stopped with 3 accepted reports not yet "
                          "written: the 10s grace for pending writes ran out"));
}

TEST_F(ServeTest, ADatabaseDownAtStartIsLoggedAndWritesRecoverWhenItIsBack) {
  TempDirectory cluster;
  const int pg_port = FreePort();
  struct StopCluster {
    const std::string& path;
    ~StopCluster() {
      RunProgram("/bin/bash", {"-c", "source \"$0\"/scripts/lib/pg.sh && pg_stop \"$1\"",
                               SourceDirectory(), path});
    }
  } stop_cluster{cluster.path()};
  const std::string uri = absl::StrCat("host=127.0.0.1 port=", pg_port,
                                       " user=postgres dbname=postgres sslmode=disable");
  std::unique_ptr<Process> server = StartServer(uri);
  std::vector<std::string> entries = Entries(server->Stdout());
  ASSERT_EQ(entries.size(), 3u) << server->Stdout();
  EXPECT_THAT(entries[1], MatchesRegex("ERROR host/startup.cc connection to server at .*"
                                       "Connection refused.*"));
  EXPECT_EQ(entries[2], "INFO host/startup.cc Serving " + std::to_string(port_) + "...");

  // Answered all the same; the write fails and is logged.
  EXPECT_TRUE(Send(Basis("while down")).ok());
  EXPECT_TRUE(server->WaitForStdout("while down"));

  // The database comes up, with the tables; the next report lands without a restart.
  Process::Options start;
  start.program = "/bin/bash";
  start.args = {"-c",
                "source \"$0\"/scripts/lib/pg.sh && pg_start \"$1\" \"$2\" && psql \"$3\" -q -v "
                "ON_ERROR_STOP=1 -f \"$0\"/db/schema.sql",
                SourceDirectory(),
                cluster.path(),
                std::to_string(pg_port),
                uri};
  Outcome started = RunToEnd(start);
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(Send(Basis("back up")).ok());

  Process::Options query = start;
  query.args = {"-c", "psql \"$0\" -At -c 'SELECT sys_no FROM monitor_basis'", uri};
  std::string rows;
  for (absl::Time deadline = absl::Now() + absl::Minutes(1); rows.empty() && absl::Now() < deadline;
       absl::SleepFor(absl::Milliseconds(20))) {
    rows = RunToEnd(query).out;
  }
  EXPECT_EQ(rows, "back up\n");
}

// With a spool, a database that is down stops nothing: reports are answered once spooled, a stop
// does not wait for the database and says what stays, a kill loses nothing acknowledged, and the
// start that finds the database writes each report once.
TEST_F(ServeTest, WithASpoolReportsWaitOutADatabaseDownAcrossAStopAndAKill) {
  server_settings_ = "    spool:\n      dir: spool\n";
  const std::string down = absl::StrCat("host=127.0.0.1 port=", FreePort(),
                                        " user=postgres dbname=postgres sslmode=disable");
  constexpr int kReports = 30;
  std::unique_ptr<Process> server = StartServer(down);
  for (int i = 0; i < kReports; ++i) {
    grpc::Status status = Send(Basis(absl::StrCat("spooled ", i)));
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  server->Signal(SIGINT);
  EXPECT_EQ(server->Wait(), 1);
  std::vector<std::string> entries = Entries(server->Stdout());
  EXPECT_THAT(entries, Contains(MatchesRegex("ERROR intake/spooled_intake.cc database "
                                             "unavailable, reports wait in the spool .*"
                                             "Connection refused.*")));
  EXPECT_EQ(entries.back(),
            absl::StrCat("INFO host/startup.cc stopped without waiting for the "
                         "database: ",
                         kReports, " reports stay in the spool for the next start"));

  server = StartServer(down);
  for (int i = kReports; i < 2 * kReports; ++i) {
    grpc::Status status = Send(Basis(absl::StrCat("spooled ", i)));
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  server->Signal(SIGKILL);
  server->Wait();

  server = StartServer();
  WaitForRows("SELECT sys_no FROM monitor_basis", 2 * kReports);
  EXPECT_EQ(QueryCount("SELECT count(DISTINCT sys_no) FROM monitor_basis"), 2 * kReports);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), 2 * kReports);
}

// While the database falls behind (a locked table), the server holds no more than its budget:
// past it, calls are answered UNAVAILABLE and nothing of them is stored, while every report it
// acknowledged is stored once the table is free.
TEST_F(ServeTest, AnOverloadedServerRefusesCallsAndStoresAllItAcknowledged) {
  std::unique_ptr<Process> server = StartServer("", "      max-pending-bytes: 16384\n");
  absl::StatusOr<std::unique_ptr<storage::test::TableLock>> lock =
      storage::test::TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  std::vector<std::string> acknowledged;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "r-" + std::to_string(i);
    grpc::Status status = Send(Basis(name));
    if (status.ok()) {
      acknowledged.push_back(name);
    } else {
      ++refused;
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_THAT(status.error_message(),
                  MatchesRegex("server overloaded: [0-9]+ reports \\([0-9]+ bytes\\) waiting "
                               "for the database"));
    }
  }
  ASSERT_GT(refused, 0);
  ASSERT_GT(acknowledged.size(), 10u);
  (*lock)->Release();
  std::vector<std::vector<std::string>> stored =
      WaitForRows("SELECT sys_no FROM monitor_basis ORDER BY sys_no", acknowledged.size());
  std::vector<std::string> stored_names;
  for (const auto& row : stored) stored_names.push_back(row[0]);
  std::sort(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(stored_names, acknowledged);

  ASSERT_TRUE(Send(Basis("after")).ok());
  ASSERT_TRUE(server->WaitForStdout("reports were refused"));
  std::vector<std::string> entries = Entries(server->Stdout());
  EXPECT_THAT(
      std::vector<std::string>(entries.begin() + 2, entries.end()),
      ElementsAre(
          ::testing::StartsWith(
              "ERROR intake/memory_intake.cc server overloaded: refusing reports: "),
          "INFO intake/memory_intake.cc server no longer overloaded: " + std::to_string(refused) +
              " reports were refused while the database fell behind"));
}

// Lists too long for one statement, sent together by several agents: each is answered "ok" and
// logged with its report, nothing of it is stored (an alarm keeps its own row), and the server
// goes on serving.
TEST_F(ServeTest, ReportsTooLargeToStoreAreLoggedAndTheServerKeepsServing) {
  std::unique_ptr<Process> server = StartServer();
  service::DiskCurrentMonitor disks;
  disks.set_sysno("many disks");
  for (int i = 0; i < 5958; ++i) disks.add_disklist();
  service::NetworkCurrentMonitor networks;
  networks.set_sysno("many networks");
  for (int i = 0; i < 9363; ++i) networks.add_networklist();
  service::AlarmInfoMonitor alarm;
  alarm.set_sysno("many items");
  for (int i = 0; i < 10923; ++i) alarm.add_alarmlist();
  const std::vector<const google::protobuf::Message*> reports = {&disks, &networks, &alarm,
                                                                 &disks, &networks, &alarm};
  std::vector<std::thread> agents;
  std::vector<grpc::Status> statuses(reports.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    agents.emplace_back([&, i] {
      MonitorClient agent(port_, authority_.certificate_pem(), client_.certificate_pem,
                          client_.key_pem);
      service::ResultResponse reply;
      statuses[i] = agent.Send(*reports[i], &reply);
    });
  }
  for (std::thread& agent : agents) agent.join();
  for (const grpc::Status& status : statuses) EXPECT_TRUE(status.ok()) << status.error_message();

  ASSERT_TRUE(Send(Basis("still serving")).ok());
  EXPECT_EQ(WaitForRows("SELECT sys_no FROM monitor_basis", 1).size(), 1u);
  EXPECT_EQ(WaitForRows("SELECT sys_no FROM monitor_alarm", 2).size(), 2u);
  auto failures = [&] {
    int count = 0;
    for (const std::string& line : Lines(server->Stdout())) {
      if (absl::StrContains(line, "\tERROR\tintake/planner.cc:") &&
          absl::StrContains(line, " values, more than the 65535 one statement can carry{")) {
        ++count;
      }
    }
    return count;
  };
  WaitFor([&] { return failures() == 6; }, "six failure lines");
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_disk"), 0);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_network"), 0);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_alarm_log"), 0);
}

// Short-lived certificates are replaced while agents send: new connections get the new material,
// connections already open keep theirs, and no call fails.
TEST_F(ServeTest, CertificatesRotatedDuringALoadRunReachNewConnectionsWithoutAFailedCall) {
  server_settings_ = "    tls:\n      reload-interval: 100ms\n";
  std::unique_ptr<Process> server = StartServer();
  ASSERT_TRUE(Send(Basis("before")).ok());  // the agent's one connection

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0};
  std::thread load([&] {
    while (!stop.load()) {
      if (Send(Basis("load")).ok()) {
        sent.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
    }
  });

  // A new CA signs the new server certificate; the client CA file trusts both, so that agents
  // move over one by one.
  TestAuthority next("next CA");
  const KeyAndCertificate next_server = next.IssueServer();
  const KeyAndCertificate next_client = next.IssueClient();
  Replace("tls/ca.crt", authority_.certificate_pem() + next.certificate_pem());
  Replace("tls/server.key", next_server.key_pem);
  Replace("tls/server.crt", next_server.certificate_pem);
  EXPECT_TRUE(server->WaitForStdout("TLS material reloaded")) << server->Stdout();
  while (sent.load() < 50) absl::SleepFor(absl::Milliseconds(10));
  stop = true;
  load.join();
  EXPECT_EQ(failed.load(), 0);

  // A new connection sees the new certificate (it trusts only the new CA), and a client of the new
  // CA gets in; one that trusts only the old CA no longer does.
  MonitorClient trusting_next(port_, next.certificate_pem(), next_client.certificate_pem,
                              next_client.key_pem);
  service::ResultResponse reply;
  grpc::Status status = trusting_next.Send(Basis("next"), &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Send(Basis("old trust"), &client_).error_code(), grpc::StatusCode::UNAVAILABLE);

  EXPECT_EQ(WaitForRows("SELECT 1 FROM monitor_basis", sent.load() + 2).size(), sent.load() + 2u);
  // A check may fall between two of the replacements and take a set that works already (the new
  // CA file with the old pair): then there are two Info lines. Never an Error line.
  const std::string tls = base_.path() + "/tls/";
  const std::vector<std::string> entries = Entries(server->Stdout());
  EXPECT_THAT(entries, Each(Not(HasSubstr("ERROR")))) << server->Stdout();
  EXPECT_EQ(entries.back(),
            "INFO rpc/certificate_watcher.cc TLS material reloaded: new connections "
            "use " +
                tls + "server.crt, " + tls + "server.key and " + tls + "ca.crt");
}

// A new key that does not belong to the certificate is left out with one Error line; the server
// goes on with the material it has, and takes the next set that works.
TEST_F(ServeTest, ABadNewKeyIsKeptOutWithOneErrorLine) {
  server_settings_ = "    tls:\n      reload-interval: 100ms\n";
  std::unique_ptr<Process> server = StartServer();
  const KeyAndCertificate next = authority_.IssueServer();
  Replace("tls/server.key", next.key_pem);
  EXPECT_TRUE(server->WaitForStdout("TLS material not reloaded")) << server->Stdout();
  absl::SleepFor(absl::Milliseconds(500));  // several more checks, of the same bad set
  grpc::Status status = Send(Basis("old material"), &client_);
  EXPECT_TRUE(status.ok()) << status.error_message();
  Replace("tls/server.crt", next.certificate_pem);
  EXPECT_TRUE(server->WaitForStdout("TLS material reloaded")) << server->Stdout();

  const std::string tls = base_.path() + "/tls/";
  EXPECT_THAT(
      Entries(server->Stdout()),
      ElementsAre(
          "Service started", "INFO host/startup.cc Serving " + std::to_string(port_) + "...",
          "ERROR rpc/certificate_watcher.cc TLS material not reloaded, the current "
          "one stays in use: the private key in " +
              tls + "server.key does not belong to the certificate in " + tls + "server.crt",
          "INFO rpc/certificate_watcher.cc TLS material reloaded: new connections "
          "use " +
              tls + "server.crt, " + tls + "server.key and " + tls + "ca.crt"));
  EXPECT_EQ(server->Stderr(), "");
}

// An agent that shares no code with the server: Debian's Python gRPC, calling methods by
// their paths with raw bytes, against certificates from scripts/make-dev-certs.
TEST_F(ServeTest, AnIndependentPythonClientIsAnsweredOk) {
  Outcome made =
      RunProgram(SourceDirectory() + "/scripts/make-dev-certs", {base_.path() + "/dev-tls"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string tls = base_.path() + "/dev-tls/";
  for (const char* file : {"server.crt", "server.key", "ca.crt"}) {
    std::filesystem::copy_file(tls + file, base_.path() + "/tls/" + file,
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::unique_ptr<Process> server = StartServer();

  std::string request_hex;
  for (unsigned char byte : Basis("python").SerializeAsString()) {
    request_hex += absl::StrCat(absl::Hex(byte, absl::kZeroPad2));
  }
  auto call = [&](const std::string& method, const std::string& payload_hex) {
    Outcome called =
        RunProgram("/usr/bin/python3",
                   {SourceDirectory() + "/tests/python_client.py",
                    "localhost:" + std::to_string(port_), tls + "ca.crt", tls + "client.crt",
                    tls + "client.key", "/service." + method, payload_hex});
    EXPECT_EQ(called.status, 0) << called.err;
    return called.out;
  };
  // ResultResponse{code: 0, msg: "ok"}: field 2, length 2, "ok".
  EXPECT_EQ(call("MonitorService/AddBasisCurrentMonitor", request_hex), "12026f6b\n");
  EXPECT_EQ(call("MonitorService/AddNothing", request_hex),
            "UNIMPLEMENTED unknown method AddNothing for service service.MonitorService\n");
  EXPECT_EQ(call("Other/AddBasisCurrentMonitor", request_hex),
            "UNIMPLEMENTED unknown service service.Other\n");
  // An answer longer than the largest TLS record the server writes arrives whole.
  const std::string long_name(5000, 'A');
  EXPECT_EQ(call("MonitorService/" + long_name, request_hex),
            "UNIMPLEMENTED unknown method " + long_name + " for service service.MonitorService\n");
  EXPECT_THAT(call("MonitorService/AddBasisCurrentMonitor", "0a"),
              ::testing::StartsWith("INTERNAL grpc: error unmarshalling request: "));
  EXPECT_THAT(WaitForRows("SELECT sys_no, cpu_total_percent FROM monitor_basis", 1),
              ElementsAre(ElementsAre("python", "12.5")));
}

}  // namespace
}  // namespace monitor::e2e
