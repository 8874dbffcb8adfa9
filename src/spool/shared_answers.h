#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace monitor::spool {

// The answers of synced groups, taken in pieces by whichever threads come by (Help), oldest group
// first; answers of one outcome may overlap, the first of another comes after every answer before
// it has returned. Start and Finish are called by one thread; the rest by any, holding nothing
// that an answer takes.
class SharedAnswers final {
 public:
  SharedAnswers() = default;
  // Finishes the groups that wait.
  ~SharedAnswers();
  SharedAnswers(const SharedAnswers&) = delete;
  SharedAnswers& operator=(const SharedAnswers&) = delete;

  // Queues answer(i), for each i in [0, count), as the next group, whose answers share the outcome
  // `ok`; returns without calling any. `answer` is destroyed once every call of it has returned.
  void Start(size_t count, bool ok, std::function<void(size_t)> answer);
  // Calls up to `most` answers of the oldest group that may be taken from, on this thread; false
  // when none could be taken.
  bool Help(size_t most);
  // Calls every answer not yet taken, on this thread, `piece` at a time, waiting where the order
  // asks, then waits until the answers that others took have returned and are destroyed: no group
  // is left.
  void Finish(size_t piece);
  // True when every answer started has returned: one given now, on any thread, comes after them.
  bool Empty();
  // Answers queued that nobody has taken yet.
  size_t Untaken() const { return untaken_.load(std::memory_order_relaxed); }

 private:
  struct Group {
    size_t count = 0;
    size_t next = 0;      // the first index nobody has taken
    size_t answered = 0;  // indexes whose answers returned
    bool ok = true;
    std::function<void(size_t)> answer;
  };
  // What a thread took: answers [first, end) of `group`.
  struct Piece {
    Group* group = nullptr;
    size_t first = 0;
    size_t end = 0;
  };

  // The group the next answer may be taken from; null when none may.
  Group* TakeableLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The next piece of at most `most` answers that may be taken; empty (group null) when none may.
  Piece TakeLocked(size_t most) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Calls the piece's answers without the lock, counts them returned, and drops (and destroys,
  // without the lock) the groups at the front whose answers have all returned.
  void AnswerLocked(const Piece& piece) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  // Groups with answers not yet returned, oldest first (those at the front whose answers all
  // returned are dropped). A Group's address stays put while it is in the deque: only the
  // front is ever erased, and only once nothing of it is under way.
  std::deque<Group> groups_ ABSL_GUARDED_BY(mu_);
  // Pieces under way and groups being destroyed, both without the lock.
  int busy_ ABSL_GUARDED_BY(mu_) = 0;
  // Answers queued that nobody has taken (written under mu_): a Help that finds none returns
  // without the lock, as most do between groups.
  std::atomic<size_t> untaken_{0};
};

}  // namespace monitor::spool
