/*
 * Grants bytes in ticket order: Acquire sleeps on a condition over the counters, which absl::Mutex
 * re-evaluates when Release or Close unlocks, so neither has to signal.
 */
#include "intake/memory_budget.h"

#include <algorithm>

namespace monitor::intake {

int64_t MemoryBudget::Acquire(int64_t bytes) {
  if (total_ <= 0 || bytes <= 0) return 0;
  bytes = std::min(bytes, total_);
  absl::MutexLock lock(&mu_);
  if (closed_) return 0;
  const uint64_t ticket = next_ticket_++;
  const auto ready = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return closed_ || (serving_ == ticket && held_ + bytes <= total_);
  };
  mu_.Await(absl::Condition(&ready));
  // The turn passes on before these bytes are released, so the next request can run alongside if
  // it fits.
  ++serving_;
  if (closed_) return 0;
  held_ += bytes;
  return bytes;
}

void MemoryBudget::Release(int64_t bytes) {
  if (bytes <= 0) return;
  absl::MutexLock lock(&mu_);
  held_ -= bytes;
}

void MemoryBudget::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
}

}  // namespace monitor::intake
