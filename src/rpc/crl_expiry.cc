/*
 * Logs an Error line when the CRL in use is past its next update, and again after a day. Start
 * makes the first check on the caller's thread; its own thread then repeats Check until the
 * destructor sets stopping_ and joins it.
 */
#include "rpc/crl_expiry.h"

#include <string>
#include <string_view>
#include <utility>

#include "common/thread_name.h"
#include "logging/logger.h"

namespace monitor::rpc {

CrlExpiryLog::CrlExpiryLog(Current current, std::function<absl::Time()> now)
    : current_(std::move(current)), now_(std::move(now)) {}

CrlExpiryLog::~CrlExpiryLog() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  stop_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void CrlExpiryLog::Start(absl::Duration interval) {
  Check();
  thread_ = std::thread([this, interval] {
    NameThisThread("crl-expiry");
    while (true) {
      {
        // Held for the wait only, since Check locks mu_ itself.
        absl::MutexLock lock(&mu_);
        if (stop_.AwaitWithTimeout(&mu_, stopping_, interval)) return;
      }
      Check();
    }
  });
}

void CrlExpiryLog::Check() {
  const std::shared_ptr<const RevocationList> list = current_();
  if (list == nullptr) return;
  const absl::Time now = now_();
  const std::string past = PastNextUpdate(*list, now);
  {
    absl::MutexLock lock(&mu_);
    // Comparing owners works even when the earlier list is gone: a reloaded list counts as new and
    // gets its line without waiting out the 24 hours.
    const bool same = !said_for_.owner_before(list) && !list.owner_before(said_for_);
    if (past.empty() || (same && now - said_at_ < absl::Hours(24))) return;
    said_for_ = list;
    said_at_ = now;
  }
  // Error line: the CRL in <file> is past its next update
  logging::Error(std::string_view(past));
}

}  // namespace monitor::rpc
