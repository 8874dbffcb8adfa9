#include "common/monotonic.h"

#include <algorithm>
#include <thread>

namespace monitor {
namespace {

// absl::Mutex as the BasicLockable that std::condition_variable_any takes.
class Lockable final {
 public:
  explicit Lockable(absl::Mutex* mu) : mu_(mu) {}
  void lock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Lock(); }
  void unlock() ABSL_NO_THREAD_SAFETY_ANALYSIS { mu_->Unlock(); }

 private:
  absl::Mutex* const mu_;
};

}  // namespace

bool MonotonicCondVar::AwaitWithTimeout(absl::Mutex* mu, const bool& done, absl::Duration timeout) {
  Lockable lockable(mu);
  // wait_until on std::chrono::steady_clock: the wait is measured on the monotonic clock.
  const MonotonicTime until = MonotonicNow() + absl::ToChronoNanoseconds(timeout);
  return cv_.wait_until(lockable, until, [&done]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return done; });
}

bool AwaitMonotonic(absl::Mutex& mu, const std::function<bool()>& done, absl::Duration timeout,
                    absl::Duration recheck) {
  const MonotonicTime until = MonotonicNow() + absl::ToChronoNanoseconds(timeout);
  while (!done()) {
    const MonotonicTime now = MonotonicNow();
    if (now >= until) return false;
    mu.Unlock();
    // A relative sleep: the kernel measures it on the monotonic clock.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(until - now, absl::ToChronoNanoseconds(recheck)));
    mu.Lock();
  }
  return true;
}

}  // namespace monitor
