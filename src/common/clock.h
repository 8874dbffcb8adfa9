#pragma once

#include <cstdint>
#include <functional>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace monitor {

// The source of the current time. Tests substitute a fake to show time-dependent behaviour
// (log rotation names, backup ages, connection lifetimes) without sleeping.
// Implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() const = 0;

  // The process-wide real clock; lives for the whole process.
  static const Clock& Real();
};

// A clock that stands still until told to move. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(absl::Time now) : now_(now) {}
  absl::Time Now() const override;
  void Set(absl::Time now);
  void Advance(absl::Duration d);

 private:
  mutable absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
};

// A clock to read and to pause on: what a task that retries (waiting between tries, and saying
// how long an episode lasted) takes, so that tests can substitute a fake and need not sleep.
class PausingClock : public Clock {
 public:
  // Waits with `mu` held until `stopped()` (guarded by `mu`) holds or `pause` has passed, and
  // returns stopped(). `mu` is released while waiting.
  virtual bool Pause(absl::Mutex& mu, const std::function<bool()>& stopped,
                     absl::Duration pause) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;

  // The real clock; pauses run on the monotonic clock (see common/monotonic.h), so that a step of
  // the system clock neither stretches nor cuts them. Lives for the whole process.
  static const PausingClock& Real();
};

// A pausing clock whose pauses take no time: each moves the clock on by its length at once and is
// counted, so that a test can wait for a number of pauses (tries) instead of sleeping. Thread-safe.
class FakePausingClock final : public PausingClock {
 public:
  explicit FakePausingClock(absl::Time now) : now_(now) {}
  absl::Time Now() const override;
  bool Pause(absl::Mutex& mu, const std::function<bool()>& stopped,
             absl::Duration pause) const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);

  // Pauses taken so far, and a wait until there have been at least `count`.
  int64_t pauses() const;
  void AwaitPauses(int64_t count) const;

 private:
  mutable absl::Mutex mu_;
  mutable absl::Time now_ ABSL_GUARDED_BY(mu_);
  mutable int64_t pauses_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace monitor
