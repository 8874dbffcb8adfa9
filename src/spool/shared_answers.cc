#include "spool/shared_answers.h"

#include <algorithm>
#include <utility>

namespace monitor::spool {

SharedAnswers::~SharedAnswers() { Finish(1); }

void SharedAnswers::Start(size_t count, std::function<void(size_t)> answer) {
  absl::MutexLock lock(&mu_);
  count_ = count;
  next_ = 0;
  answered_ = 0;
  answer_ = std::move(answer);
  released_ = count == 0;
  if (released_) answer_ = nullptr;
  open_.store(count > 0, std::memory_order_relaxed);
}

bool SharedAnswers::Help(size_t most) {
  if (!open_.load(std::memory_order_relaxed)) return false;
  absl::MutexLock lock(&mu_);
  if (next_ >= count_ || most == 0) return false;
  const size_t first = next_;
  const size_t end = first + std::min(most, count_ - first);
  next_ = end;
  if (next_ == count_) open_.store(false, std::memory_order_relaxed);
  ++helping_;
  // Not moved or destroyed before every index of the group has returned.
  const std::function<void(size_t)>* answer = &answer_;
  mu_.Unlock();
  for (size_t i = first; i < end; ++i) (*answer)(i);
  mu_.Lock();
  --helping_;
  AnsweredLocked(end - first);
  return true;
}

void SharedAnswers::Finish(size_t piece) {
  // A piece at a time, so that the threads that come by meanwhile take some too.
  while (Help(piece)) {
  }
  absl::MutexLock lock(&mu_);
  // Also waits for the helpers to have let go of the lock: the object may be destroyed next.
  mu_.Await(absl::Condition(
      +[](SharedAnswers* self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(self->mu_) {
        return self->released_ && self->helping_ == 0;
      },
      this));
}

void SharedAnswers::AnsweredLocked(size_t answered) {
  answered_ += answered;
  if (answered_ < count_) return;
  // The group is over: what its answers held is let go here, without the lock.
  std::function<void(size_t)> done = std::move(answer_);
  answer_ = nullptr;
  mu_.Unlock();
  done = nullptr;
  mu_.Lock();
  released_ = true;
}

}  // namespace monitor::spool
