#include "spool/answer_threads.h"

#include <algorithm>
#include <utility>

#include "common/thread_name.h"

namespace monitor::spool {

AnswerThreads::AnswerThreads(int threads) {
  threads_.reserve(static_cast<size_t>(std::max(threads, 1)));
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
}

AnswerThreads::~AnswerThreads() {
  Wait();
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  for (std::thread& thread : threads_) thread.join();
}

void AnswerThreads::Start(size_t count, std::function<void(size_t)> answer) {
  if (count == 0) return;
  const size_t pieces = std::clamp(count / kMinPiece, size_t{1}, threads_.size());
  {
    absl::MutexLock lock(&mu_);
    answer_ = std::move(answer);
    count_ = count;
    piece_ = (count + pieces - 1) / pieces;
    next_ = 0;
    answered_ = 0;
  }
  // One wake-up a piece: a thread that finds every piece taken sleeps again.
  for (size_t i = 0; i < pieces; ++i) work_.Signal();
}

void AnswerThreads::Wait() {
  absl::MutexLock lock(&mu_);
  while (answered_ < count_) over_.Wait(&mu_);
}

void AnswerThreads::Run() {
  NameThisThread("spool-answer");
  absl::MutexLock lock(&mu_);
  while (true) {
    while (!stopping_ && next_ >= count_) work_.Wait(&mu_);
    if (next_ >= count_) return;  // stopping, with nothing left to answer
    const size_t first = next_;
    const size_t end = std::min(count_, first + piece_);
    next_ = end;
    // Not moved or destroyed before every index of the group has been answered.
    const std::function<void(size_t)>* answer = &answer_;
    mu_.Unlock();
    for (size_t i = first; i < end; ++i) (*answer)(i);
    mu_.Lock();
    answered_ += end - first;
    if (answered_ == count_) {
      // The group is over: what its answers held is let go here, not on the sync task.
      std::function<void(size_t)> done = std::move(answer_);
      answer_ = nullptr;
      mu_.Unlock();
      done = nullptr;
      mu_.Lock();
      over_.Signal();
    }
  }
}

}  // namespace monitor::spool
