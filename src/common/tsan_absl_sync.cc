// Built only into ThreadSanitizer test programs (see cmake/MonitorTesting.cmake).
//
// Debian's Abseil is not built with ThreadSanitizer, so the sanitizer cannot see absl::Mutex
// lock and unlock (they are atomics and futex calls inside an uninstrumented library) and
// reports every access guarded by one as a race. These definitions take the place of the
// library's entry points (the program's own symbols win over the shared library's, also for
// the library's internal calls, which go through the PLT), tell the sanitizer about the
// happens-before edges a mutex makes, and call the library's code.

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace {

template <typename Function>
Function Real(const char* mangled_name) {
  void* address = dlsym(RTLD_NEXT, mangled_name);
  if (address == nullptr) {
    std::fprintf(stderr, "tsan_absl_sync: %s not found\n", mangled_name);
    std::abort();
  }
  return reinterpret_cast<Function>(address);
}

#define ABSL_SYMBOL(name) "_ZN4absl7debian3" name

// Each wrapper looks its target up once.
#define REAL(type, name)                     \
  static const auto real = Real<type>(name); \
  (void)0

void Acquire(const void* mu) { __tsan_acquire(const_cast<void*>(mu)); }
void Release(const void* mu) { __tsan_release(const_cast<void*>(mu)); }

// A condition is evaluated with the mutex held, by the waiting thread or by whichever thread is
// unlocking; the evaluation is marked as one more hold of the mutex. Each wait passes
// `annotated` to the library in place of the caller's condition.
//
// The unlocking thread finds the waiter's condition through the library's wait queue, which the
// sanitizer cannot see, so the waiter publishes what it wrote before waiting (this wrapper and
// the condition it points to) with a release on the wrapper's own address, and the evaluation
// acquires it first. `annotated` is built with the `void*` constructor, whose body and caller are
// both in the library, so its fields are neither written nor read by instrumented code.
struct AnnotatedCondition {
  AnnotatedCondition(const absl::Condition* c, const absl::Mutex* m)
      : condition(c), mu(m), annotated(&Eval, static_cast<void*>(this)) {
    Release(this);
  }
  AnnotatedCondition(const AnnotatedCondition&) = delete;
  AnnotatedCondition& operator=(const AnnotatedCondition&) = delete;

  static bool Eval(void* arg) {
    Acquire(arg);
    const auto* self = static_cast<const AnnotatedCondition*>(arg);
    Acquire(self->mu);
    const bool result = self->condition->Eval();
    Release(self->mu);
    return result;
  }

  const absl::Condition* const condition;
  const absl::Mutex* const mu;
  const absl::Condition annotated;
};

}  // namespace

namespace absl {

void Mutex::Lock() {
  REAL(void (*)(Mutex*), ABSL_SYMBOL("5Mutex4LockEv"));
  real(this);
  Acquire(this);
}

void Mutex::ReaderLock() {
  REAL(void (*)(Mutex*), ABSL_SYMBOL("5Mutex10ReaderLockEv"));
  real(this);
  Acquire(this);
}

void Mutex::Unlock() {
  REAL(void (*)(Mutex*), ABSL_SYMBOL("5Mutex6UnlockEv"));
  Release(this);
  real(this);
}

void Mutex::ReaderUnlock() {
  REAL(void (*)(Mutex*), ABSL_SYMBOL("5Mutex12ReaderUnlockEv"));
  Release(this);
  real(this);
}

bool Mutex::TryLock() {
  REAL(bool (*)(Mutex*), ABSL_SYMBOL("5Mutex7TryLockEv"));
  const bool locked = real(this);
  if (locked) Acquire(this);
  return locked;
}

bool Mutex::ReaderTryLock() {
  REAL(bool (*)(Mutex*), ABSL_SYMBOL("5Mutex13ReaderTryLockEv"));
  const bool locked = real(this);
  if (locked) Acquire(this);
  return locked;
}

void Mutex::LockWhen(const Condition& cond) {
  REAL(void (*)(Mutex*, const Condition&), ABSL_SYMBOL("5Mutex8LockWhenERKNS0_9ConditionE"));
  const AnnotatedCondition wrapper(&cond, this);
  real(this, wrapper.annotated);
  Acquire(this);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  REAL(void (*)(Mutex*, const Condition&), ABSL_SYMBOL("5Mutex14ReaderLockWhenERKNS0_9ConditionE"));
  const AnnotatedCondition wrapper(&cond, this);
  real(this, wrapper.annotated);
  Acquire(this);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, Duration timeout) {
  REAL(bool (*)(Mutex*, const Condition&, Duration),
       ABSL_SYMBOL("5Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE"));
  const AnnotatedCondition wrapper(&cond, this);
  const bool result = real(this, wrapper.annotated, timeout);
  Acquire(this);  // Held on return either way.
  return result;
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, Time deadline) {
  REAL(bool (*)(Mutex*, const Condition&, Time),
       ABSL_SYMBOL("5Mutex20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE"));
  const AnnotatedCondition wrapper(&cond, this);
  const bool result = real(this, wrapper.annotated, deadline);
  Acquire(this);
  return result;
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond, Duration timeout) {
  REAL(bool (*)(Mutex*, const Condition&, Duration),
       ABSL_SYMBOL("5Mutex25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE"));
  const AnnotatedCondition wrapper(&cond, this);
  const bool result = real(this, wrapper.annotated, timeout);
  Acquire(this);
  return result;
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond, Time deadline) {
  REAL(bool (*)(Mutex*, const Condition&, Time),
       ABSL_SYMBOL("5Mutex26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE"));
  const AnnotatedCondition wrapper(&cond, this);
  const bool result = real(this, wrapper.annotated, deadline);
  Acquire(this);
  return result;
}

// Await releases the mutex while it waits and holds it again on return.
void Mutex::Await(const Condition& cond) {
  REAL(void (*)(Mutex*, const Condition&), ABSL_SYMBOL("5Mutex5AwaitERKNS0_9ConditionE"));
  const AnnotatedCondition wrapper(&cond, this);
  Release(this);
  real(this, wrapper.annotated);
  Acquire(this);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, Duration timeout) {
  REAL(bool (*)(Mutex*, const Condition&, Duration),
       ABSL_SYMBOL("5Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE"));
  const AnnotatedCondition wrapper(&cond, this);
  Release(this);
  const bool result = real(this, wrapper.annotated, timeout);
  Acquire(this);
  return result;
}

bool Mutex::AwaitWithDeadline(const Condition& cond, Time deadline) {
  REAL(bool (*)(Mutex*, const Condition&, Time),
       ABSL_SYMBOL("5Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE"));
  const AnnotatedCondition wrapper(&cond, this);
  Release(this);
  const bool result = real(this, wrapper.annotated, deadline);
  Acquire(this);
  return result;
}

void CondVar::Wait(Mutex* mu) {
  REAL(void (*)(CondVar*, Mutex*), ABSL_SYMBOL("7CondVar4WaitEPNS0_5MutexE"));
  Release(mu);
  real(this, mu);
  Acquire(mu);
}

bool CondVar::WaitWithTimeout(Mutex* mu, Duration timeout) {
  REAL(bool (*)(CondVar*, Mutex*, Duration),
       ABSL_SYMBOL("7CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE"));
  Release(mu);
  const bool result = real(this, mu, timeout);
  Acquire(mu);
  return result;
}

bool CondVar::WaitWithDeadline(Mutex* mu, Time deadline) {
  REAL(bool (*)(CondVar*, Mutex*, Time),
       ABSL_SYMBOL("7CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE"));
  Release(mu);
  const bool result = real(this, mu, deadline);
  Acquire(mu);
  return result;
}

// Notify sets the flag under the notification's own mutex (its first member, so at `this`);
// a waiter that finds the flag already set takes no lock, so it needs the edge here.
void Notification::WaitForNotification() const {
  REAL(void (*)(const Notification*), "_ZNK4absl7debian312Notification19WaitForNotificationEv");
  real(this);
  Acquire(this);
}

bool Notification::WaitForNotificationWithTimeout(Duration timeout) const {
  REAL(bool (*)(const Notification*, Duration),
       "_ZNK4absl7debian312Notification30WaitForNotificationWithTimeoutENS0_8DurationE");
  const bool result = real(this, timeout);
  if (result) Acquire(this);
  return result;
}

bool Notification::WaitForNotificationWithDeadline(Time deadline) const {
  REAL(bool (*)(const Notification*, Time),
       "_ZNK4absl7debian312Notification31WaitForNotificationWithDeadlineENS0_4TimeE");
  const bool result = real(this, deadline);
  if (result) Acquire(this);
  return result;
}

}  // namespace absl
