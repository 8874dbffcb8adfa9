#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace monitor::spool {

// The answers of one synced group, taken in pieces by whichever threads come by: the threads that
// hand the spool its next records lend a moment to it before they go idle (Help), and the sync
// task answers what is left before it answers the next group, or once it has nothing to write.
// Finishing a call costs 10 to 15 µs on a thread where none of the call's state is warm, so with
// the sync task answering every call alone, its answers and syncs in turn cap the spool; threads
// of the spool's own that took the answers cost a wake-up each and left the gRPC threads idle
// meanwhile, to be woken again by those answers. The threads that help are awake already.
// Thread contract: Start and Finish are called by one thread (the sync task); Help by any thread,
// at any time, holding nothing that `answer` takes.
class SharedAnswers final {
 public:
  SharedAnswers() = default;
  // Finishes the group under way.
  ~SharedAnswers();
  SharedAnswers(const SharedAnswers&) = delete;
  SharedAnswers& operator=(const SharedAnswers&) = delete;

  // Makes answer(i), for each i in [0, count), the group to take pieces of, and returns without
  // calling any. The group before must be over (Finish). `answer` is destroyed once every call of
  // it has returned, on the thread of the last.
  void Start(size_t count, std::function<void(size_t)> answer);
  // Calls up to `most` of the group's answers not yet taken, on this thread; false when none was
  // left to take.
  bool Help(size_t most);
  // Calls every answer not yet taken, on this thread, `piece` at a time, then waits until the
  // answers that others took have returned: the group is over.
  void Finish(size_t piece);

 private:
  // Counts `answered` more answers returned; the last destroys `answer_`.
  void AnsweredLocked(size_t answered) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  std::function<void(size_t)> answer_ ABSL_GUARDED_BY(mu_);
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;       // the first index nobody has taken
  size_t answered_ ABSL_GUARDED_BY(mu_) = 0;   // indexes whose answers returned
  bool released_ ABSL_GUARDED_BY(mu_) = true;  // the group's `answer` is destroyed
  int helping_ ABSL_GUARDED_BY(mu_) = 0;       // Help calls under way
  // Set while next_ < count_ (written under mu_): a Help that finds nothing to take returns
  // without the lock, as most do between groups.
  std::atomic<bool> open_{false};
};

}  // namespace monitor::spool
