/*
 * Supplies the time from the system clock or from fakes that move only when told to or when paused
 * on. The real clocks hold no state, while each fake guards its time with its own mutex. A fake
 * pause advances the time and counts itself, which is what releases a thread waiting in
 * AwaitPauses.
 */
#include "common/clock.h"

#include <thread>

#include "common/monotonic.h"

namespace monitor {
namespace {

class RealClock final : public Clock {
 public:
  absl::Time Now() const override { return absl::Now(); }
};

class RealPausingClock final : public PausingClock {
 public:
  absl::Time Now() const override { return absl::Now(); }
  bool Pause(absl::Mutex& mu, const std::function<bool()>& stopped,
             absl::Duration pause) const override ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return AwaitMonotonic(mu, stopped, pause);
  }
};

}  // namespace

// Never deleted, so references stay valid during exit.
const PausingClock& PausingClock::Real() {
  static const RealPausingClock* const clock = new RealPausingClock;
  return *clock;
}

const Clock& Clock::Real() {
  static const RealClock* const clock = new RealClock;
  return *clock;
}

absl::Time FakeClock::Now() const {
  absl::MutexLock lock(&mu_);
  return now_;
}

void FakeClock::Set(absl::Time now) {
  absl::MutexLock lock(&mu_);
  now_ = now;
}

void FakeClock::Advance(absl::Duration d) {
  absl::MutexLock lock(&mu_);
  now_ += d;
}

absl::Time FakePausingClock::Now() const {
  absl::MutexLock lock(&mu_);
  return now_;
}

bool FakePausingClock::Pause(absl::Mutex& mu, const std::function<bool()>& stopped,
                             absl::Duration pause) const {
  {
    // This lock ends with the block: still holding mu_ while taking `mu` again would reverse the
    // order used on entry and could deadlock.
    absl::MutexLock lock(&mu_);
    now_ += pause;
    ++pauses_;
  }
  // Lets the other threads run between tries, as a real pause would.
  mu.Unlock();
  std::this_thread::yield();
  mu.Lock();
  // Evaluated with `mu` held again, so it sees a stop set during the yield.
  return stopped();
}

int64_t FakePausingClock::pauses() const {
  absl::MutexLock lock(&mu_);
  return pauses_;
}

void FakePausingClock::AwaitPauses(int64_t count) const {
  // Await evaluates this with mu_ held, which the thread analysis cannot see inside a lambda.
  const auto reached = [this, count]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return pauses_ >= count; };
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(&reached));
}

}  // namespace monitor
