#include "host/startup.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "common/base_directory.h"
#include "common/path.h"
#include "config/config.h"
#include "host/entry.h"
#include "host/service_host.h"
#include "intake/spooled_intake.h"
#include "intake/writer_executor.h"
#include "logging/logger.h"
#include "logging/logging.h"
#include "metrics/http_endpoint.h"
#include "metrics/process_metrics.h"
#include "metrics/registry.h"
#include "metrics/server_metrics.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "rpc/tls_credentials.h"
#include "storage/pool.h"

namespace monitor::host {
namespace {

constexpr absl::Duration kConnectionLifetime = absl::Hours(1);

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

// The settings' connection lifetimes, where zero means none.
rpc::ConnectionOptions ConnectionOptionsOf(const config::MonitorServerConfig& settings) {
  const auto or_infinite = [](absl::Duration duration) {
    return duration > absl::ZeroDuration() ? duration : absl::InfiniteDuration();
  };
  return {.max_age = or_infinite(settings.MaxConnectionAge),
          .max_age_grace = or_infinite(settings.MaxConnectionAgeGrace)};
}

// The figures read at each scrape: the pool's connections, the process, the build.
void AddServerMetrics(storage::Pool& pool) {
  metrics::Registry& registry = metrics::ProcessRegistry();
  metrics::MakeServerMetrics();
  metrics::AddProcessCollector(registry);
  metrics::AddBuildInfo(registry, kVersion);
  registry.AddCollector([&pool](metrics::Exposition& out) {
    const storage::PoolStats stats = pool.Stats();
    out.Family("monitor_db_connections", "gauge", "Database connections, by state.");
    out.Sample("monitor_db_connections", {{"state", "open"}}, static_cast<double>(stats.open));
    out.Sample("monitor_db_connections", {{"state", "idle"}}, static_cast<double>(stats.idle));
    out.Sample("monitor_db_connections", {{"state", "in_use"}},
               static_cast<double>(stats.open - stats.idle));
    out.Family("monitor_db_waiting_statements", "gauge",
               "Statements waiting for a connection at the open limit.");
    out.Sample("monitor_db_waiting_statements", {}, static_cast<double>(stats.waiting));
  });
}

// Blocks the calling task for good: the process is ending on another task.
[[noreturn]] void WaitForTheEnd() {
  while (true) absl::SleepFor(absl::Hours(1));
}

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
  // 1. Configuration: on failure ReadConfig prints its line and ends the process.
  config::ReadConfig(&EndProcess);
  const config::MonitorServerConfig& settings = config::ProcessConfig().Monitor.Server;

  // 2. Logger.
  logging::CreateProcessLogger(BaseDirectory());

  // 3-5. Database pool, its limits, one ping, and the intake that writes reports through the
  // pool. A failed ping is only logged: the pool connects later, when reports need it. Without a
  // spool, closing the pool waits first, as Stop does, for the writes of reports already
  // accepted; with one, neither waits for the database: what is not written stays in the spool.
  // The pool, the intake and the server below live on this task until the process ends (DoMain
  // never returns): Stop ends the process from another task while writers may still use them.
  CleanUp clean_up;
  storage::Pool pool(settings.Db.Uri);
  pool.SetMaxOpenConns(settings.Db.MaxOpenConns);
  pool.SetMaxIdleConns(settings.Db.MaxIdleConns);
  pool.SetConnMaxLifetime(kConnectionLifetime);
  std::unique_ptr<intake::ReportIntake> intake;
  RunningServer::WaitForWrites wait_for_writes;
  if (settings.Spool.Dir.empty()) {
    intake::WriterExecutorOptions intake_options;
    intake_options.max_pending_bytes = settings.Db.MaxPendingBytes;
    intake_options.batch_size =
        settings.Db.BatchSize > 0 ? static_cast<size_t>(settings.Db.BatchSize) : 0;
    auto writers = std::make_unique<intake::WriterExecutor>(pool, std::move(intake_options));
    wait_for_writes = [&writers = *writers](absl::Duration grace) {
      return writers.WaitIdle(grace);
    };
    intake = std::move(writers);
  } else {
    spool::SpoolOptions spool_options;
    spool_options.dir = PathFromUtf8(config::ResolvePath(settings.Spool.Dir));
    spool_options.max_bytes = settings.Spool.MaxBytes;
    intake::SpooledIntakeOptions intake_options;
    intake_options.batch_size =
        settings.Db.BatchSize > 0 ? static_cast<size_t>(settings.Db.BatchSize) : 1000;
    intake_options.max_decoded_bytes = settings.Db.MaxPendingBytes;
    absl::StatusOr<std::unique_ptr<intake::SpooledIntake>> spooled =
        intake::SpooledIntake::Start(pool, std::move(spool_options), std::move(intake_options));
    if (!spooled.ok()) {
      logging::Error(spooled.status());
      clean_up.StopProcess();
    }
    metrics::ProcessRegistry().AddCollector([&spooled = **spooled](metrics::Exposition& out) {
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
    });
    metrics::ProcessRegistry().AddCollector(
        [max_bytes = settings.Spool.MaxBytes](metrics::Exposition& out) {
          out.Family("monitor_spool_max_bytes", "gauge",
                     "Bytes the spool may hold before reports are refused (spool.max-bytes).");
          out.Sample("monitor_spool_max_bytes", {}, static_cast<double>(max_bytes));
        });
    wait_for_writes = [&spooled = **spooled](absl::Duration) -> size_t {
      const uint64_t left = spooled.Stop();
      logging::Info("stopped without waiting for the database: ", left,
                    " reports stay in the spool for the next start");
      return 0;
    };
    intake = *std::move(spooled);
  }
  clean_up.Arm([&pool, &wait_for_writes] {
    DrainWrites(wait_for_writes, kStopGrace);
    pool.Close();
  });
  if (absl::Status pinged = pool.Ping(); !pinged.ok()) logging::Error(pinged.message());
  AddServerMetrics(pool);

  // 6. The listener, before the key pair.
  absl::StatusOr<std::unique_ptr<rpc::Listener>> listener = rpc::Listener::Open(settings.Port);
  if (!listener.ok()) {
    logging::Error(listener.status());
    clean_up.StopProcess();
  }

  // 6b. The metrics and health endpoint, when one is set.
  std::unique_ptr<rpc::TlsServer>* health_server = nullptr;  // set once the gRPC server exists
  Readiness readiness([&pool] { return pool.Ping(); },
                      [&health_server](bool ready) {
                        if (health_server != nullptr && *health_server != nullptr) {
                          (*health_server)->SetServing(ready);
                        }
                      });
  metrics::ProcessRegistry().AddCollector([&readiness](metrics::Exposition& out) {
    out.Family("monitor_ready", "gauge",
               "1 while the server is ready for agents (/readyz answers 200), else 0.");
    out.Sample("monitor_ready", {}, readiness.Check().ok() ? 1 : 0);
  });
  std::unique_ptr<metrics::HttpEndpoint> endpoint;
  if (!settings.Metrics.Listen.empty()) {
    absl::StatusOr<std::unique_ptr<metrics::HttpEndpoint>> started =
        metrics::HttpEndpoint::Start(settings.Metrics.Listen, metrics::ProcessRegistry(),
                                     [&readiness] { return readiness.Check(); });
    if (!started.ok()) {
      logging::Error(started.status());
      clean_up.StopProcess();
    }
    endpoint = *std::move(started);
  }

  // 7. The key pair. The listener is left to the end of the process. With a reload interval,
  // the watcher notes the files' state before they are read, so that no change is missed.
  const rpc::TlsFiles tls_files = {config::ResolvePath(settings.Tls.CertFile),
                                   config::ResolvePath(settings.Tls.KeyFile),
                                   config::ResolvePath(settings.Tls.ClientCaFile)};
  std::unique_ptr<rpc::CertificateWatcher> watcher;
  if (settings.Tls.ReloadInterval > absl::ZeroDuration()) {
    watcher = std::make_unique<rpc::CertificateWatcher>(tls_files);
  }
  absl::StatusOr<rpc::KeyPair> key_pair =
      rpc::LoadKeyPair(tls_files.certificate_file, tls_files.key_file);
  if (!key_pair.ok()) {
    logging::Error(key_pair.status());
    clean_up.StopProcess();
  }

  // 8. The client CA pool and the credentials. An empty pool does not stop the server, but no
  // agent can then connect: said once, at start.
  std::string no_client_ca;
  std::string client_ca_pem = rpc::LoadClientCaPool(tls_files.client_ca_file, &no_client_ca);
  if (client_ca_pem.empty()) {
    logging::Error(no_client_ca, ": every client certificate will be refused");
  }
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::function<absl::Time()> certificate_not_after;
  if (client_ca_pem.empty()) {
    // Nothing to rotate from: the files are read again only at the next start.
    credentials = rpc::MakeFixedServerCredentials(*key_pair, client_ca_pem);
    const absl::Time not_after =
        rpc::CertificateNotAfter(key_pair->certificate_chain_pem()).value_or(absl::InfinitePast());
    certificate_not_after = [not_after] { return not_after; };
  } else {
    auto certificates =
        std::make_shared<rpc::ServerCertificates>(*std::move(key_pair), std::move(client_ca_pem));
    credentials = rpc::MakeServerCredentials(certificates);
    if (watcher != nullptr) watcher->Start(certificates, settings.Tls.ReloadInterval);
    certificate_not_after = [certificates] { return certificates->certificate_not_after(); };
  }
  metrics::ProcessRegistry().AddCollector(
      [not_after = std::move(certificate_not_after)](metrics::Exposition& out) {
        const absl::Time end = not_after();
        if (end == absl::InfinitePast()) return;
        out.Family("monitor_tls_certificate_expiry_seconds", "gauge",
                   "When the server certificate in use stops being valid, in seconds since the "
                   "unix epoch.");
        out.Sample("monitor_tls_certificate_expiry_seconds", {},
                   static_cast<double>(absl::ToUnixSeconds(end)));
      });

  // 9. The gRPC server with the monitor service.
  rpc::server implementation(*intake);
  absl::StatusOr<std::unique_ptr<rpc::TlsServer>> server = rpc::TlsServer::Start(
      std::move(credentials), implementation, ConnectionOptionsOf(settings), settings.GrpcHealth);
  if (!server.ok()) {
    logging::Error(server.status());
    clean_up.StopProcess();
  }
  clean_up.Arm([&server, &listener] {
    (*server)->Shutdown();
    listener->reset();
  });
  health_server = &*server;
  if (!running.Attach(**server, wait_for_writes, &readiness)) WaitForTheEnd();

  // 10, 11. Announce and serve. The database is pinged only for those who ask for readiness.
  if (endpoint != nullptr || settings.GrpcHealth) readiness.Start();
  readiness.SetServing(true);
  logging::Info("Serving ", settings.Port, "...");
  absl::Status served = (*server)->Serve(**listener);
  if (served.ok()) WaitForTheEnd();  // Stopped by Stop, which ends the process.
  logging::Error("failed to serve: ", served);
  clean_up.StopProcess();
}

}  // namespace monitor::host
