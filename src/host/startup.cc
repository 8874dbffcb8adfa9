#include "host/startup.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "agents/agent_store.h"
#include "agents/agent_table.h"
#include "agents/agent_views.h"
#include "common/base_directory.h"
#include "common/path.h"
#include "config/config.h"
#include "host/entry.h"
#include "host/service_host.h"
#include "intake/memory_intake.h"
#include "intake/planner.h"
#include "intake/spooled_intake.h"
#include "logging/logger.h"
#include "logging/logging.h"
#include "metrics/http_endpoint.h"
#include "metrics/process_metrics.h"
#include "metrics/registry.h"
#include "metrics/server_metrics.h"
#include "rpc/call_gate.h"
#include "rpc/certificate_watcher.h"
#include "rpc/crl_expiry.h"
#include "rpc/listener.h"
#include "rpc/monitor_service.h"
#include "rpc/open_connections.h"
#include "rpc/peer_connections.h"
#include "rpc/tls_credentials.h"
#include "storage/pool.h"

namespace monitor::host {
namespace {

constexpr absl::Duration kConnectionLifetime = absl::Hours(1);
// How long a stop waits for the last write of the agents to monitor_agent.
constexpr absl::Duration kAgentsStopWait = absl::Seconds(3);

// The end clean-up: actions armed one by one, run in the reverse order of arming.
// Used by the start-up task only.
class CleanUp final {
 public:
  void Arm(std::function<void()> action) { actions_.push_back(std::move(action)); }

  // The orderly stop that follows a fatal start-up failure, after its Error line: the clean-up
  // armed so far, then the end of the process with status 1.
  [[noreturn]] void StopProcess() {
    for (auto action = actions_.rbegin(); action != actions_.rend(); ++action) (*action)();
    EndProcess(1);
  }

  // The value of a start-up step that must succeed; its failure is logged as one Error line and
  // stops the process.
  template <typename T>
  T ValueOrStop(absl::StatusOr<T> result) {
    if (!result.ok()) {
      // Error line: start-up failures
      logging::Error(result.status());
      StopProcess();
    }
    return *std::move(result);
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// Waits up to `grace` for the writes of reports already answered "ok"; logs the number left, if
// any, as one Error line.
void DrainWrites(const RunningServer::WaitForWrites& wait_for_writes, absl::Duration grace) {
  if (size_t left = wait_for_writes(grace); left > 0) {
    logging::Error("stopped with ", left, " accepted reports not yet written: the ",
                   absl::FormatDuration(grace), " grace for pending writes ran out");
  }
}

// The settings' connection lifetimes, where zero means none, and whether idle connections give
// back their TLS buffers.
rpc::ConnectionOptions ConnectionOptionsOf(const config::MonitorServerConfig& settings) {
  const auto or_infinite = [](absl::Duration duration) {
    return duration > absl::ZeroDuration() ? duration : absl::InfiniteDuration();
  };
  return {.max_age = or_infinite(settings.MaxConnectionAge),
          .max_age_grace = or_infinite(settings.MaxConnectionAgeGrace),
          .release_idle_buffers = settings.Tls.ReleaseIdleBuffers};
}

// The pool's options: with a spool, a write whose database's host went silent is given up
// after the stall timeout and sent again on a fresh connection, which the spool's positions
// make safe; without one, such a write cannot be sent again, and waits as TCP lets it.
storage::PoolOptions PoolOptionsOf(const config::MonitorServerConfig& settings) {
  storage::PoolOptions options;
  if (!settings.Spool.Dir.empty()) options.stall_timeout = settings.Spool.StallTimeout;
  return options;
}

// The spool's figures, read at each scrape.
void AddSpoolMetrics(metrics::Registry& registry, const intake::SpooledIntake& spooled,
                     uint64_t max_bytes, absl::Duration stall_timeout) {
  registry.AddCollector([&spooled](metrics::Exposition& out) {
    out.Family("monitor_spool_reports", "gauge", "Reports in the spool not yet written.");
    out.Sample("monitor_spool_reports", {}, static_cast<double>(spooled.Waiting()));
    out.Family("monitor_spool_bytes", "gauge", "Bytes the spool's files hold.");
    out.Sample("monitor_spool_bytes", {}, static_cast<double>(spooled.Bytes()));
    out.Family("monitor_spool_oldest_age_seconds", "gauge",
               "How long the oldest report in the spool not yet written has waited (0: none).");
    out.Sample("monitor_spool_oldest_age_seconds", {}, spooled.OldestAgeSeconds());
    out.Family("monitor_spool_database_unavailable", "gauge",
               "1 while the spool's writers wait out an unavailable database.");
    out.Sample("monitor_spool_database_unavailable", {}, spooled.Unavailable() ? 1 : 0);
    out.Family("monitor_spool_unreadable", "gauge",
               "1 while the spool's segment files cannot be read (the reports in them wait).");
    out.Sample("monitor_spool_unreadable", {}, spooled.Unreadable() ? 1 : 0);
  });
  registry.AddCollector([max_bytes](metrics::Exposition& out) {
    out.Family("monitor_spool_max_bytes", "gauge",
               "Bytes the spool may hold before reports are refused (spool.max-bytes).");
    out.Sample("monitor_spool_max_bytes", {}, static_cast<double>(max_bytes));
  });
  registry.AddCollector([stall_timeout](metrics::Exposition& out) {
    out.Family("monitor_spool_stall_timeout_seconds", "gauge",
               "How long a write may hear nothing from the database's host before it is sent "
               "again on a fresh connection (spool.stall-timeout; 0: never).");
    out.Sample("monitor_spool_stall_timeout_seconds", {}, absl::ToDoubleSeconds(stall_timeout));
  });
}

// The server certificate's end of validity, read at each scrape; none while `not_after` answers
// InfinitePast.
void AddCertificateExpiry(metrics::Registry& registry, std::function<absl::Time()> not_after) {
  registry.AddCollector([not_after = std::move(not_after)](metrics::Exposition& out) {
    const absl::Time end = not_after();
    if (end == absl::InfinitePast()) return;
    out.Family("monitor_tls_certificate_expiry_seconds", "gauge",
               "When the server certificate in use stops being valid, in seconds since the "
               "unix epoch.");
    out.Sample("monitor_tls_certificate_expiry_seconds", {},
               static_cast<double>(absl::ToUnixSeconds(end)));
  });
}

// How long the revocation list in use stays valid (until its next update; negative once past
// it), read at each scrape; none without a list or a next update.
void AddCrlValidity(metrics::Registry& registry,
                    std::shared_ptr<rpc::ServerCertificates> certificates) {
  registry.AddCollector([certificates = std::move(certificates)](metrics::Exposition& out) {
    const std::shared_ptr<const rpc::RevocationList> list = certificates->trust()->revocations();
    if (list == nullptr || list->next_update() == absl::InfiniteFuture()) return;
    out.Family("monitor_tls_crl_remaining_validity_seconds", "gauge",
               "Seconds until the next update of the certificate revocation list in use "
               "(tls.crl-file); negative once it is past, while it is still enforced.");
    out.Sample("monitor_tls_crl_remaining_validity_seconds", {},
               absl::ToDoubleSeconds(list->next_update() - absl::Now()));
  });
}

// Blocks the calling task for good: the process is ending on another task.
[[noreturn]] void WaitForTheEnd() {
  while (true) absl::SleepFor(absl::Hours(1));
}

// What start-up builds, one step per method, called by DoMain in the order they are declared.
// It lives on the start-up task until the process ends (DoMain never returns): Stop ends the
// process from another task while writers may still use the pool, the intake and the server.
// A step that fails logs one Error line and stops the process with the clean-up armed so far.
class Startup final {
 public:
  // `settings`, `registry` and `metrics` (the server's instruments, in `registry`) must outlive
  // this start-up, that is the process.
  Startup(const config::MonitorServerConfig& settings, metrics::Registry& registry,
          const metrics::ServerMetrics& metrics)
      : settings_(settings),
        registry_(registry),
        metrics_(metrics),
        pool_(settings.Db.Uri, PoolOptionsOf(settings)),
        readiness_([this] { return pool_.Ping(); },
                   [this](bool ready) {
                     if (server_ != nullptr) server_->SetServing(ready);
                   }) {}
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // The pool's limits. It connects when a statement needs it.
  void SetPoolLimits() {
    pool_.SetMaxOpenConns(settings_.Db.MaxOpenConns);
    pool_.SetMaxIdleConns(settings_.Db.MaxIdleConns);
    pool_.SetConnMaxLifetime(kConnectionLifetime);
  }

  // The intake that writes reports through the pool: writers straight to the database, or the
  // spool when one is set. Without a spool, closing the pool waits first, as Stop does, for the
  // writes of reports already accepted; with one, neither waits for the database: what is not
  // written stays in the spool.
  void StartIntake() {
    if (settings_.Spool.Dir.empty()) {
      StartWriters();
    } else {
      StartSpool();
    }
    clean_up_.Arm([this] {
      DrainWrites(wait_for_writes_, kStopGrace);
      pool_.Close();
    });
  }

  // One ping. A failure is only logged: the pool connects later, when reports need it. Once the
  // database answers, the pool opens its idle connections in the background, before the agents
  // are connected, and prepares the writers' one-row statements on each: opened all at once by
  // the first reports, and loading what the database needs to know of each table on each
  // connection, those connections would take the processor just when the answers need it.
  void PingDatabase() {
    if (absl::Status pinged = pool_.Ping(); !pinged.ok()) {
      // Error line: the database's error alone, at start
      logging::Error(pinged.message());
      return;
    }
    pool_.Warm(intake::OneRowStatementTexts());
  }

  // The figures read at each scrape: the pool's connections, the process, the build, readiness.
  void AddServerMetrics() {
    metrics::AddProcessCollector(registry_);
    metrics::AddBuildInfo(registry_, kVersion);
    registry_.AddCollector([this](metrics::Exposition& out) {
      const storage::PoolStats stats = pool_.Stats();
      out.Family("monitor_db_connections", "gauge", "Database connections, by state.");
      out.Sample("monitor_db_connections", {{"state", "open"}}, static_cast<double>(stats.open));
      out.Sample("monitor_db_connections", {{"state", "idle"}}, static_cast<double>(stats.idle));
      out.Sample("monitor_db_connections", {{"state", "in_use"}},
                 static_cast<double>(stats.open - stats.idle));
      out.Family("monitor_db_waiting_statements", "gauge",
                 "Statements waiting for a connection at the open limit.");
      out.Sample("monitor_db_waiting_statements", {}, static_cast<double>(stats.waiting));
    });
    registry_.AddCollector([this](metrics::Exposition& out) {
      out.Family("monitor_ready", "gauge",
                 "1 while the server is ready for agents (/readyz answers 200), else 0.");
      out.Sample("monitor_ready", {}, readiness_.Check().ok() ? 1 : 0);
    });
  }

  // With agents.silent-after: the agents in memory, kept in step with monitor_agent (read first,
  // then written as they report, and once more at the stop), the gauge of their states, and the
  // routes of the metrics endpoint that show them. Without it nothing tracks them.
  void StartAgents() {
    const absl::Duration silent_after = settings_.Agents.SilentAfter;
    if (silent_after <= absl::ZeroDuration()) return;
    agent_table_ = std::make_unique<agents::AgentTable>();
    agent_store_ = std::make_unique<agents::AgentStore>(*agent_table_, pool_);
    agent_store_->Start();
    wait_for_writes_ = [inner = std::move(wait_for_writes_),
                        &store = *agent_store_](absl::Duration grace) {
      const size_t left = inner(grace);
      store.Stop(kAgentsStopWait);
      return left;
    };
    const agents::AgentTable& table = *agent_table_;
    registry_.AddCollector([&table, silent_after](metrics::Exposition& out) {
      const agents::AgentTable::States states = table.Count(silent_after);
      out.Family("monitor_agents", "gauge",
                 "Agents known to the server, by state: silent after agents.silent-after "
                 "without a report.");
      out.Sample("monitor_agents", {{"state", "reporting"}}, static_cast<double>(states.reporting));
      out.Sample("monitor_agents", {{"state", "silent"}}, static_cast<double>(states.silent));
      out.Family("monitor_agents_untracked_reports_total", "counter",
                 "Reports of agents left out of the agents' table because it was full.");
      out.Sample("monitor_agents_untracked_reports_total", {},
                 static_cast<double>(table.untracked()));
    });
    agent_routes_.push_back({"/", "text/html; charset=utf-8",
                             [](absl::string_view) { return std::string(agents::AgentsPage()); }});
    agent_routes_.push_back(
        {"/agents", "application/json", [&table, silent_after](absl::string_view query) {
           return agents::AgentsJson(table.Snapshot(), table.clock().Now(), silent_after,
                                     agents::AsksForSilent(query), table.untracked(),
                                     rpc::OpenConnectionPeers());
         }});
  }

  // The listener, before the key pair. It is left to the end of the process.
  void OpenListener() { listener_ = clean_up_.ValueOrStop(rpc::Listener::Open(settings_.Port)); }

  // The metrics and health endpoint, when one is set.
  void StartMetricsEndpoint() {
    if (settings_.Metrics.Listen.empty()) return;
    endpoint_ = clean_up_.ValueOrStop(metrics::HttpEndpoint::Start(
        settings_.Metrics.Listen, registry_, [this] { return readiness_.Check(); },
        metrics::HttpLimits(), std::move(agent_routes_)));
  }

  // The key pair, the client CA pool and the credentials made of them. With a reload interval,
  // the watcher notes the files' state before they are read, so that no change is missed. An
  // empty client CA pool does not stop the server, but no agent can then connect: said once.
  void MakeCredentials() {
    const rpc::TlsFiles tls_files = {
        config::ResolvePath(settings_.Tls.CertFile), config::ResolvePath(settings_.Tls.KeyFile),
        config::ResolvePath(settings_.Tls.ClientCaFile),
        settings_.Tls.CrlFile.empty() ? "" : config::ResolvePath(settings_.Tls.CrlFile)};
    if (settings_.Tls.ReloadInterval > absl::ZeroDuration()) {
      watcher_ = std::make_unique<rpc::CertificateWatcher>(tls_files);
    }
    rpc::KeyPair key_pair =
        clean_up_.ValueOrStop(rpc::LoadKeyPair(tls_files.certificate_file, tls_files.key_file));
    std::string no_client_ca;
    std::string client_ca_pem = rpc::LoadClientCaPool(tls_files.client_ca_file, &no_client_ca);
    if (client_ca_pem.empty()) {
      logging::Error(no_client_ca, ": every client certificate will be refused");
      // Nothing to rotate from: the files are read again only at the next start.
      credentials_ = rpc::MakeFixedServerCredentials(key_pair, client_ca_pem);
      const absl::Time not_after =
          rpc::CertificateNotAfter(key_pair.certificate_chain_pem()).value_or(absl::InfinitePast());
      AddCertificateExpiry(registry_, [not_after] { return not_after; });
      return;
    }
    // A revocation list that cannot be taken stops the server: serving without it would let
    // revoked agents in.
    std::shared_ptr<const rpc::RevocationList> revocations =
        clean_up_.ValueOrStop(rpc::LoadRevocationList(tls_files.crl_file, client_ca_pem));
    auto certificates = std::make_shared<rpc::ServerCertificates>(
        std::move(key_pair), std::move(client_ca_pem), std::move(revocations));
    credentials_ = rpc::MakeServerCredentials(certificates);
    if (!tls_files.crl_file.empty()) {
      crl_expiry_ = std::make_unique<rpc::CrlExpiryLog>(
          [certificates] { return certificates->trust()->revocations(); });
      crl_expiry_->Start();
      AddCrlValidity(registry_, certificates);
    }
    // Each call passes the gate when the trust can change under open connections (a reload) or
    // its sysNo must be a name of its certificate.
    if (watcher_ != nullptr || settings_.Tls.BindSysNo) {
      peers_ = std::make_unique<rpc::PeerConnections>();
      gate_ = std::make_unique<rpc::CallGate>(*peers_, watcher_ != nullptr ? certificates : nullptr,
                                              settings_.Tls.BindSysNo, metrics_);
    }
    if (watcher_ != nullptr) {
      watcher_->Start(certificates, settings_.Tls.ReloadInterval, [this](bool reloaded) {
        gate_->AfterCheck(reloaded);
        if (reloaded && crl_expiry_ != nullptr) crl_expiry_->Check();
      });
    }
    AddCertificateExpiry(registry_,
                         [certificates] { return certificates->certificate_not_after(); });
  }

  // The gRPC server with the monitor service, handed to Stop; waits for the end of the process
  // instead when a stop has begun.
  void StartServer(RunningServer& running) {
    service_ = std::make_unique<rpc::server>(*intake_, metrics_, agent_table_.get());
    rpc::ConnectionOptions connections = ConnectionOptionsOf(settings_);
    connections.peers = peers_.get();
    connections.gate = gate_.get();
    server_ = clean_up_.ValueOrStop(rpc::TlsServer::Start(
        std::move(credentials_), *service_, metrics_, connections, settings_.GrpcHealth));
    clean_up_.Arm([this] {
      server_->Shutdown();
      listener_.reset();
    });
    if (!running.Attach(*server_, wait_for_writes_, &readiness_)) WaitForTheEnd();
  }

  // Announces and serves until Stop ends the process. The database is pinged only for those who
  // ask for readiness.
  [[noreturn]] void Serve() {
    if (endpoint_ != nullptr || settings_.GrpcHealth) readiness_.Start();
    readiness_.SetServing(true);
    logging::Info("Serving ", settings_.Port, "...");
    absl::Status served = server_->Serve(*listener_);
    if (served.ok()) WaitForTheEnd();  // Stopped by Stop, which ends the process.
    logging::Error("failed to serve: ", served);
    clean_up_.StopProcess();
  }

 private:
  void StartWriters() {
    intake::MemoryIntakeOptions options;
    options.metrics = &metrics_;
    options.max_pending_bytes = settings_.Db.MaxPendingBytes;
    options.batch_size =
        settings_.Db.BatchSize > 0 ? static_cast<size_t>(settings_.Db.BatchSize) : 0;
    auto writers = std::make_unique<intake::MemoryIntake>(pool_, std::move(options));
    wait_for_writes_ = [&writers = *writers](absl::Duration grace) {
      return writers.WaitIdle(grace);
    };
    intake_ = std::move(writers);
  }

  void StartSpool() {
    spool::SpoolOptions spool_options;
    spool_options.dir = PathFromUtf8(config::ResolvePath(settings_.Spool.Dir));
    spool_options.max_bytes = settings_.Spool.MaxBytes;
    intake::SpooledIntakeOptions options;
    options.metrics = &metrics_;
    options.batch_size =
        settings_.Db.BatchSize > 0 ? static_cast<size_t>(settings_.Db.BatchSize) : 1000;
    options.max_decoded_bytes = settings_.Db.MaxPendingBytes;
    std::unique_ptr<intake::SpooledIntake> spooled = clean_up_.ValueOrStop(
        intake::SpooledIntake::Start(pool_, std::move(spool_options), std::move(options)));
    AddSpoolMetrics(registry_, *spooled, settings_.Spool.MaxBytes, settings_.Spool.StallTimeout);
    // Not ready while the spool cannot be read: its reports are not being written.
    readiness_.AddLocalCheck([&spooled = *spooled] { return !spooled.Unreadable(); },
                             "spool unreadable");
    wait_for_writes_ = [&spooled = *spooled](absl::Duration) -> size_t {
      const uint64_t left = spooled.Stop();
      logging::Info("stopped without waiting for the database: ", left,
                    " reports stay in the spool for the next start");
      return 0;
    };
    intake_ = std::move(spooled);
  }

  const config::MonitorServerConfig& settings_;
  metrics::Registry& registry_;
  const metrics::ServerMetrics& metrics_;
  CleanUp clean_up_;
  storage::Pool pool_;
  std::unique_ptr<intake::ReportIntake> intake_;
  RunningServer::WaitForWrites wait_for_writes_;
  std::unique_ptr<agents::AgentTable> agent_table_;  // with agents.silent-after only
  std::unique_ptr<agents::AgentStore> agent_store_;
  std::vector<metrics::HttpRoute> agent_routes_;
  std::unique_ptr<rpc::Listener> listener_;
  Readiness readiness_;  // its on_change reaches server_ once that is set
  std::unique_ptr<metrics::HttpEndpoint> endpoint_;
  std::unique_ptr<rpc::CrlExpiryLog> crl_expiry_;
  std::unique_ptr<rpc::PeerConnections> peers_;
  std::unique_ptr<rpc::CallGate> gate_;
  std::unique_ptr<rpc::CertificateWatcher> watcher_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::unique_ptr<rpc::server> service_;
  std::unique_ptr<rpc::TlsServer> server_;
};

}  // namespace

bool RunningServer::Attach(rpc::TlsServer& server, WaitForWrites wait_for_writes,
                           Readiness* readiness) {
  absl::MutexLock lock(&mu_);
  if (stopping_) return false;
  server_ = &server;
  wait_for_writes_ = std::move(wait_for_writes);
  readiness_ = readiness;
  return true;
}

bool RunningServer::StopAndDrain(absl::Duration grace) {
  rpc::TlsServer* server;
  WaitForWrites wait_for_writes;
  Readiness* readiness;
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return false;
    stopping_ = true;
    server = server_;
    wait_for_writes = wait_for_writes_;
    readiness = readiness_;
  }
  if (server == nullptr) return true;  // Nothing was accepted yet.
  if (readiness != nullptr) readiness->SetServing(false);
  server->Shutdown();
  DrainWrites(wait_for_writes, grace);
  return true;
}

void DoMain(RunningServer& running) {
  // Every metric of the process is kept here, the lines logged counted from the first one on; the
  // endpoint serves it. Like everything DoMain makes, it lives until the process ends.
  metrics::Registry registry;
  const metrics::ServerMetrics server_metrics(registry);
  const logging::LineHook count_line = [&server_metrics](logging::Level level) {
    server_metrics.log_lines(static_cast<int>(level)).Increment();
  };
  logging::SetLineHook(&count_line);
  // Configuration: on failure ReadConfig prints its line and ends the process.
  config::ReadConfig(&EndProcess);
  const config::MonitorServerConfig& settings = config::ProcessConfig().Monitor.Server;
  logging::CreateProcessLogger(BaseDirectory());

  Startup start(settings, registry, server_metrics);
  start.SetPoolLimits();
  start.StartIntake();
  start.PingDatabase();
  start.AddServerMetrics();
  start.StartAgents();
  start.OpenListener();
  start.StartMetricsEndpoint();
  start.MakeCredentials();
  start.StartServer(running);
  start.Serve();
}

}  // namespace monitor::host
