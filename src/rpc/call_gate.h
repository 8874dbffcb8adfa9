#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/monotonic.h"
#include "grpcpp/server_context.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"
#include "rpc/peer_connections.h"
#include "rpc/tls_credentials.h"

namespace monitor::rpc {

// What a call must pass, after its report is decoded and before the report is taken: the
// certificate of its connection is still trusted (neither revoked nor of an authority that left
// the client CA file since the handshake), and, with `bind_sys_no`, the report's sysNo is a name
// of that certificate. Per call one lookup (see PeerConnections); a connection's certificate is
// checked again only once after each change of the material in use.
//
// Refusals: UNAUTHENTICATED for a certificate no longer trusted, and the connection is closed at
// the next check of the TLS files (within one reload interval), so that the answer reaches the
// agent first; PERMISSION_DENIED for a sysNo the
// certificate does not name, with one Error line per certificate and minute at most. Each counted
// in monitor_reports_refused_total{reason}. Thread-safe.
class CallGate final {
 public:
  // `certificates` null: the material never changes and trust is not checked again. `now` is
  // the clock of the rate limit.
  CallGate(PeerConnections& connections, std::shared_ptr<ServerCertificates> certificates,
           bool bind_sys_no, const metrics::ServerMetrics& metrics,
           std::function<absl::Time()> now = &absl::Now);
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // OK, or the status to answer the call with instead of taking `report`.
  grpc::Status Admit(grpc::ServerContextBase& context, const intake::Report& report);

  // After each check of the TLS files (`reloaded`: a new set was taken): closes the connections
  // found no longer trusted at an earlier check and still open, then, after a reload, finds those
  // the new set no longer trusts: from now on their calls are refused, and an agent that calls
  // within the interval is told why before its connection goes.
  void AfterCheck(bool reloaded);

 private:
  // Whether `connection` is still trusted, checked again when the material has changed.
  bool Trusted(PeerConnections::Connection& connection);
  void LogMismatch(const PeerCertificate& certificate, const std::string& sys_no);

  PeerConnections& connections_;
  const std::shared_ptr<ServerCertificates> certificates_;
  const bool bind_sys_no_;
  const metrics::ServerMetrics& metrics_;
  const std::function<absl::Time()> now_;

  // Notes that `connection` is no longer trusted as of `when` (monotonic nanoseconds; the
  // earliest note stands) and has it closed by the first AfterCheck after the one before which
  // it was found: a connection found while the check that changed the material was under way
  // waits for the next check too.
  void ShutOut(std::shared_ptr<PeerConnections::Connection> connection, int64_t when);

  absl::Mutex close_mu_;
  std::vector<std::shared_ptr<PeerConnections::Connection>> to_close_ ABSL_GUARDED_BY(close_mu_);
  int64_t last_check_ ABSL_GUARDED_BY(close_mu_) = 0;  // monotonic nanoseconds

  absl::Mutex log_mu_;
  // When a mismatch was last logged, by certificate (subject and serial number).
  absl::flat_hash_map<std::string, absl::Time> logged_ ABSL_GUARDED_BY(log_mu_);
};

}  // namespace monitor::rpc
