/*
 * Decides whether a decoded report may be taken, judging by the certificate of the connection it
 * came over. Admit finds the connection, has Trusted judge its certificate and then, if names are
 * bound, compares the report's sysNo with it. A connection that loses trust is refused at once but
 * closed later: ShutOut queues it under close_mu_, and AfterCheck, run after each check of the TLS
 * files, closes those queued long enough. Both paths share the connection's atomic fields, so a
 * refusal found by one holds for the other.
 */
#include "rpc/call_gate.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>
#include <variant>

#include "common/text.h"
#include "logging/logger.h"

namespace monitor::rpc {
namespace {

constexpr absl::Duration kLogEvery = absl::Minutes(1);
// Certificates whose last line is remembered; past it, those logged over a minute ago go.
constexpr size_t kMostRemembered = 4096;

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicNow().time_since_epoch())
      .count();
}

// The lambda spells out its return type because a plain auto would yield a copy, and the reference
// returned here would then outlive its string.
const std::string& SysNoOf(const intake::Report& report) {
  return std::visit([](const auto& message) -> const std::string& { return message.sysno(); },
                    report);
}

}  // namespace

CallGate::CallGate(PeerConnections& connections, std::shared_ptr<ServerCertificates> certificates,
                   bool bind_sys_no, const metrics::ServerMetrics& metrics,
                   std::function<absl::Time()> now)
    : connections_(connections),
      certificates_(std::move(certificates)),
      bind_sys_no_(bind_sys_no),
      metrics_(metrics),
      now_(std::move(now)) {}

bool CallGate::Trusted(PeerConnections::Connection& connection) {
  // A refusal stays with the connection: even if a later set would accept the certificate again,
  // the agent has to reconnect.
  if (connection.refused.load(std::memory_order_acquire)) return false;
  if (certificates_ == nullptr) return true;
  // Read before trust(): if a reload falls between the two, the newer verdict is filed under the
  // older number and merely repeated at the next call. In the other order, an old verdict could
  // pass for one on the new set.
  const uint64_t generation = certificates_->generation();
  if (connection.checked.load(std::memory_order_acquire) == generation) return true;
  if (!certificates_->trust()->Trusts(*connection.certificate)) {
    connection.refused.store(true, std::memory_order_release);
    return false;
  }
  connection.checked.store(generation, std::memory_order_release);
  return true;
}

grpc::Status CallGate::Admit(grpc::ServerContextBase& context, const intake::Report& report) {
  std::shared_ptr<PeerConnections::Connection> connection = connections_.Of(context);
  if (connection == nullptr) {
    // Only a call without TLS has no certificate; the server takes none.
    metrics_.refused_untrusted().Increment();
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no client certificate");
  }
  if (!Trusted(*connection)) {
    metrics_.refused_untrusted().Increment();
    // Closed at the next check: closed now, the answer might not reach the agent.
    ShutOut(std::move(connection), MonotonicNanos());
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "the client certificate is no longer trusted (revoked, or its authority "
                        "removed): connect again with a valid one");
  }
  if (!bind_sys_no_) return grpc::Status::OK;
  const std::string& sys_no = SysNoOf(report);
  if (connection->certificate->Names(sys_no)) return grpc::Status::OK;
  metrics_.refused_sys_no_mismatch().Increment();
  LogMismatch(*connection->certificate, sys_no);
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "sysNo " + QuoteText(sys_no) +
                          " is not a name of the client certificate (its CN or a DNS name)");
}

void CallGate::LogMismatch(const PeerCertificate& certificate, const std::string& sys_no) {
  const absl::Time now = now_();
  {
    absl::MutexLock lock(&log_mu_);
    if (logged_.size() >= kMostRemembered) {
      absl::erase_if(logged_, [now](const auto& entry) { return now - entry.second >= kLogEvery; });
    }
    auto [it, inserted] = logged_.try_emplace(certificate.subject + '\n' + certificate.serial, now);
    if (!inserted) {
      // The minute runs from the last line written, not from the last refusal: after a line at
      // 12:00:00, a refusal at 12:00:59 is silent and one at 12:01:00 is logged.
      if (now - it->second < kLogEvery) return;
      it->second = now;
    }
  }
  logging::Error(
      "report refused (tls.bind-sys-no): the client certificate ", QuoteText(certificate.subject),
      " (serial ", certificate.serial, ") does not name the sysNo ", QuoteText(sys_no),
      " it claims; further refusals for this certificate within a minute are not logged");
}

void CallGate::ShutOut(std::shared_ptr<PeerConnections::Connection> connection, int64_t when) {
  int64_t noted = connection->shut_out.load();
  // A failed exchange reloads `noted`, so the loop also ends once another thread has stored an
  // earlier time.
  while (when < noted && !connection->shut_out.compare_exchange_weak(noted, when)) {
  }
  // Only the first caller queues the connection; further refused calls on it stop here.
  if (connection->closing.exchange(true)) return;
  absl::MutexLock lock(&close_mu_);
  to_close_.push_back(std::move(connection));
}

void CallGate::AfterCheck(bool reloaded) {
  std::vector<std::shared_ptr<PeerConnections::Connection>> closing;
  int64_t now;
  {
    absl::MutexLock lock(&close_mu_);
    now = MonotonicNanos();
    // Found up to the check before this one: an interval has passed since.
    const int64_t last_check = last_check_;
    // With checks at 100 and 160 and a call refused at 130: at 160 last_check is 100, so the
    // connection stays queued; at 220 last_check is 160 and it is closed.
    auto due = std::partition(
        to_close_.begin(), to_close_.end(),
        [last_check](const auto& connection) { return connection->shut_out.load() > last_check; });
    closing.assign(std::make_move_iterator(due), std::make_move_iterator(to_close_.end()));
    to_close_.erase(due, to_close_.end());
    last_check_ = now;
  }
  for (const auto& connection : closing) connections_.Close(*connection);
  if (!reloaded || certificates_ == nullptr) return;
  for (std::shared_ptr<PeerConnections::Connection>& connection : connections_.WithCertificates()) {
    // Trusted is false for connections refused earlier too; ShutOut then keeps their earlier time
    // and does not queue them twice.
    if (!Trusted(*connection)) ShutOut(std::move(connection), now);
  }
}

}  // namespace monitor::rpc
