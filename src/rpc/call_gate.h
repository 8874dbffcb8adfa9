#pragma once

#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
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
// Refusals: UNAUTHENTICATED for a certificate no longer trusted, and the connection is closed
// once the answer is out; PERMISSION_DENIED for a sysNo the certificate does not name, with one
// Error line per certificate and minute at most. Each counted in
// monitor_reports_refused_total{reason}. Thread-safe.
class CallGate final {
 public:
  // `certificates` null: the material never changes and trust is not checked again. `now` is
  // the clock of the rate limit.
  CallGate(PeerConnections& connections, std::shared_ptr<ServerCertificates> certificates,
           bool bind_sys_no, const metrics::ServerMetrics& metrics,
           std::function<absl::Time()> now = &absl::Now);
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // OK, or the status to answer the call with instead of taking `report`; `after` is then what
  // is to be done once the answer has gone out.
  grpc::Status Admit(grpc::ServerContextBase& context, const intake::Report& report,
                     intake::AfterAnswer& after);

  // After the material has changed: closes every connection whose certificate it no longer
  // trusts, so that none waits for its next call.
  void Recheck();

 private:
  // Whether `connection` is still trusted, checked again when the material has changed.
  bool Trusted(PeerConnections::Connection& connection);
  void LogMismatch(const PeerCertificate& certificate, const std::string& sys_no);

  PeerConnections& connections_;
  const std::shared_ptr<ServerCertificates> certificates_;
  const bool bind_sys_no_;
  const metrics::ServerMetrics& metrics_;
  const std::function<absl::Time()> now_;

  absl::Mutex log_mu_;
  // When a mismatch was last logged, by certificate (subject and serial number).
  absl::flat_hash_map<std::string, absl::Time> logged_ ABSL_GUARDED_BY(log_mu_);
};

}  // namespace monitor::rpc
