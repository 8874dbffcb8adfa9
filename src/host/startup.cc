#include "host/startup.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "common/base_directory.h"
#include "config/config.h"
#include "host/service_host.h"
#include "intake/writer_executor.h"
#include "logging/logger.h"
#include "logging/logging.h"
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

// Blocks the calling task for good: the process is ending on another task.
[[noreturn]] void WaitForTheEnd() {
  while (true) absl::SleepFor(absl::Hours(1));
}

}  // namespace

bool RunningServer::Attach(rpc::TlsServer& server, WaitForWrites wait_for_writes) {
  absl::MutexLock lock(&mu_);
  if (stopping_) return false;
  server_ = &server;
  wait_for_writes_ = std::move(wait_for_writes);
  return true;
}

bool RunningServer::StopAndDrain(absl::Duration grace) {
  rpc::TlsServer* server;
  WaitForWrites wait_for_writes;
  {
    absl::MutexLock lock(&mu_);
    if (stopping_) return false;
    stopping_ = true;
    server = server_;
    wait_for_writes = wait_for_writes_;
  }
  if (server == nullptr) return true;  // Nothing was accepted yet.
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
  // pool. A failed ping is only logged: the pool connects later, when reports need it. Closing
  // the pool waits first, as Stop does, for the writes of reports already accepted.
  // The pool, the intake and the server below live on this task until the process ends (DoMain
  // never returns): Stop ends the process from another task while writers may still use them.
  CleanUp clean_up;
  storage::Pool pool(settings.Db.Uri);
  intake::WriterExecutorOptions intake_options;
  intake_options.max_pending_bytes = settings.Db.MaxPendingBytes;
  intake_options.batch_size =
      settings.Db.BatchSize > 0 ? static_cast<size_t>(settings.Db.BatchSize) : 0;
  intake::WriterExecutor writers(pool, std::move(intake_options));
  const RunningServer::WaitForWrites wait_for_writes = [&writers](absl::Duration grace) {
    return writers.WaitIdle(grace);
  };
  clean_up.Arm([&pool, &wait_for_writes] {
    DrainWrites(wait_for_writes, kStopGrace);
    pool.Close();
  });
  pool.SetMaxOpenConns(settings.Db.MaxOpenConns);
  pool.SetMaxIdleConns(settings.Db.MaxIdleConns);
  pool.SetConnMaxLifetime(kConnectionLifetime);
  if (absl::Status pinged = pool.Ping(); !pinged.ok()) logging::Error(pinged.message());

  // 6. The listener, before the key pair.
  absl::StatusOr<std::unique_ptr<rpc::Listener>> listener = rpc::Listener::Open(settings.Port);
  if (!listener.ok()) {
    logging::Error(listener.status());
    clean_up.StopProcess();
  }

  // 7. The key pair. The listener is left to the end of the process.
  absl::StatusOr<rpc::KeyPair> key_pair = rpc::LoadKeyPair(
      config::ResolvePath(settings.Tls.CertFile), config::ResolvePath(settings.Tls.KeyFile));
  if (!key_pair.ok()) {
    logging::Error(key_pair.status());
    clean_up.StopProcess();
  }

  // 8. The client CA pool and the credentials.
  std::shared_ptr<grpc::ServerCredentials> credentials = rpc::MakeServerCredentials(
      *key_pair, rpc::LoadClientCaPool(config::ResolvePath(settings.Tls.ClientCaFile)));

  // 9. The gRPC server with the monitor service.
  rpc::server implementation(writers);
  absl::StatusOr<std::unique_ptr<rpc::TlsServer>> server =
      rpc::TlsServer::Start(std::move(credentials), implementation, ConnectionOptionsOf(settings));
  if (!server.ok()) {
    logging::Error(server.status());
    clean_up.StopProcess();
  }
  clean_up.Arm([&server, &listener] {
    (*server)->Shutdown();
    listener->reset();
  });
  if (!running.Attach(**server, wait_for_writes)) WaitForTheEnd();

  // 10, 11. Announce and serve.
  logging::Info("Serving ", settings.Port, "...");
  absl::Status served = (*server)->Serve(**listener);
  if (served.ok()) WaitForTheEnd();  // Stopped by Stop, which ends the process.
  logging::Error("failed to serve: ", served);
  clean_up.StopProcess();
}

}  // namespace monitor::host
