#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace monitor {

// Time for waits and timeouts. In Abseil 20220623 absl::Now() and every timed wait of absl::Mutex
// and absl::CondVar follow the wall clock (a timeout becomes a wall-clock deadline), so a step of
// the system clock back stretches a wait by the size of the step and a step forward ends it early.
// The monotonic clock only moves forward, at the pace of real time.
using MonotonicTime = std::chrono::steady_clock::time_point;

inline MonotonicTime MonotonicNow() { return std::chrono::steady_clock::now(); }

inline absl::Duration MonotonicSince(MonotonicTime then) {
  return absl::FromChrono(MonotonicNow() - then);
}

// A condition variable for an absl::Mutex whose timed waits run on the monotonic clock.
// Thread-safe; waiters hold the mutex, signallers may or may not.
class MonotonicCondVar final {
 public:
  // Waits with `mu` held until `done` (guarded by `mu`, and signalled when set) is true or
  // `timeout` has passed; returns `done`.
  bool AwaitWithTimeout(absl::Mutex* mu, const bool& done, absl::Duration timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

// Waits with `mu` held until `done()` holds or `timeout` has passed on the monotonic clock, and
// returns done(). For a condition whose changes are signalled only to an absl::CondVar: `mu` is
// released while waiting and `done` is looked at again every `recheck`.
bool AwaitMonotonic(absl::Mutex& mu, const std::function<bool()>& done, absl::Duration timeout,
                    absl::Duration recheck = absl::Milliseconds(50))
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

}  // namespace monitor
