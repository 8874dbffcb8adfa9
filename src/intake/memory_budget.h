#pragma once

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace monitor::intake {

// Bytes that may be held at once by whoever shares the budget, handed out first come, first
// served: a request waits only for the requests before it, so a large one is not starved by a
// stream of small ones, and one larger than the whole budget waits for all of it and then runs
// alone. A holder must not ask again while it holds bytes (that could wait for itself).
// Thread-safe.
class MemoryBudget final {
 public:
  // `total` <= 0: no bound; Acquire never waits.
  explicit MemoryBudget(int64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  int64_t total() const { return total_; }

  // Waits until `bytes` (at most the total) are free and takes them; returns what was taken, to
  // be given back with Release. Returns 0 at once after Close.
  int64_t Acquire(int64_t bytes);
  void Release(int64_t bytes);

  // Ends every wait, now and later.
  void Close();

 private:
  const int64_t total_;
  absl::Mutex mu_;
  int64_t held_ ABSL_GUARDED_BY(mu_) = 0;
  // Requests are served in the order of their tickets.
  uint64_t next_ticket_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t serving_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// Holds bytes of a budget for its lifetime.
class BudgetHold final {
 public:
  BudgetHold(MemoryBudget& budget, int64_t bytes) : budget_(budget), held_(budget.Acquire(bytes)) {}
  ~BudgetHold() { budget_.Release(held_); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  MemoryBudget& budget_;
  const int64_t held_;
};

}  // namespace monitor::intake
