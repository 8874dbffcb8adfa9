#pragma once

#include <cstddef>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "host/readiness.h"
#include "rpc/tls_server.h"

namespace monitor::host {

// How long Stop waits for reports already answered "ok" to reach the database.
inline constexpr absl::Duration kStopGrace = absl::Seconds(10);

// What Stop, on another thread, reaches of the server that the start-up sequence builds.
// Thread-safe.
class RunningServer final {
 public:
  // Waits up to a grace period for the writes of accepted reports; returns how many are left.
  using WaitForWrites = std::function<size_t(absl::Duration grace)>;

  // Start-up task: hands over the server and the way to wait for its writes, both of which must
  // live as long as the process, and the readiness to turn off at the stop (may be null).
  // Returns false when a stop has begun; the server must then not serve.
  bool Attach(rpc::TlsServer& server, WaitForWrites wait_for_writes, Readiness* readiness);

  // Stop: the attached server takes no further call, and no server is attached later. Then waits
  // up to `grace` for the writes of reports already accepted; when some are left, logs one Error
  // line with their number. Returns false, at once, when a stop had begun already.
  bool StopAndDrain(absl::Duration grace);

 private:
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  rpc::TlsServer* server_ ABSL_GUARDED_BY(mu_) = nullptr;
  WaitForWrites wait_for_writes_ ABSL_GUARDED_BY(mu_);
  Readiness* readiness_ ABSL_GUARDED_BY(mu_) = nullptr;
};

// The start-up sequence: configuration, logger, database pool and its ping, listener, key pair,
// TLS credentials, the gRPC server with the monitor service; then it logs "Serving <port>..."
// and serves. Never returns: a fatal failure ends the process with status 1 (after its Error
// line and the clean-up armed so far), and otherwise the process ends inside Stop. Runs on the
// start-up task that program::Start launches.
[[noreturn]] void DoMain(RunningServer& running);

}  // namespace monitor::host
