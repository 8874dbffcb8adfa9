#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace monitor::spool {

// Threads that answer a synced group's records, so that the sync task writes and syncs the next
// group while they do. An answer finishes a call on a thread where none of the call's state is
// warm, some 10 to 15 µs each, so with the sync task answering every call alone, one thread's
// answers and syncs in turn cap the spool below what the disk and the writers take. Groups too
// small to share out are answered by the sync task itself, which costs them no wake-up.
// Thread contract: Start and Wait are called by one thread (the sync task) at a time; the threads
// are the object's own and are joined by the destructor.
class AnswerThreads final {
 public:
  // Answers of one group are run in pieces of at least this many, one piece a thread.
  static constexpr size_t kMinPiece = 8;

  // Starts `threads` threads (at least 1), named spool-answer.
  explicit AnswerThreads(int threads);
  // Waits for the group under way, then stops and joins the threads.
  ~AnswerThreads();
  AnswerThreads(const AnswerThreads&) = delete;
  AnswerThreads& operator=(const AnswerThreads&) = delete;

  // Calls answer(i) for each i in [0, count) on these threads, several at once and in no set
  // order, and returns without waiting. The group before must be over (Wait). `answer` is
  // destroyed, on one of the threads, once every call has returned.
  void Start(size_t count, std::function<void(size_t)> answer);
  // Returns once every answer of the last Start has returned.
  void Wait();

 private:
  void Run();

  absl::Mutex mu_;
  absl::CondVar work_;  // a piece to take, or stopping
  absl::CondVar over_;  // the group's last piece returned
  std::function<void(size_t)> answer_ ABSL_GUARDED_BY(mu_);
  size_t count_ ABSL_GUARDED_BY(mu_) = 0;
  size_t piece_ ABSL_GUARDED_BY(mu_) = 0;
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;      // the first index no thread has taken
  size_t answered_ ABSL_GUARDED_BY(mu_) = 0;  // indexes whose answers returned
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace monitor::spool
