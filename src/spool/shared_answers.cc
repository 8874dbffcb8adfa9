#include "spool/shared_answers.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace monitor::spool {

SharedAnswers::~SharedAnswers() { Finish(1); }

void SharedAnswers::Start(size_t count, bool ok, std::function<void(size_t)> answer) {
  if (count == 0) return;
  absl::MutexLock lock(&mu_);
  Group& group = groups_.emplace_back();
  group.count = count;
  group.ok = ok;
  group.answer = std::move(answer);
  untaken_.fetch_add(count, std::memory_order_relaxed);
}

bool SharedAnswers::Help(size_t most) {
  if (untaken_.load(std::memory_order_relaxed) == 0) return false;
  absl::MutexLock lock(&mu_);
  const Piece piece = TakeLocked(most);
  if (piece.group == nullptr) return false;
  AnswerLocked(piece);
  return true;
}

void SharedAnswers::Finish(size_t piece) {
  absl::MutexLock lock(&mu_);
  while (true) {
    // Waits while the next group must wait for answers of the group before it that others took,
    // and at the end for every piece under way.
    mu_.Await(absl::Condition(
        +[](SharedAnswers* self) ABSL_EXCLUSIVE_LOCKS_REQUIRED(self->mu_) {
          return self->TakeableLocked() != nullptr || (self->groups_.empty() && self->busy_ == 0);
        },
        this));
    const Piece taken = TakeLocked(piece);
    if (taken.group == nullptr) return;
    AnswerLocked(taken);
  }
}

bool SharedAnswers::Empty() {
  absl::MutexLock lock(&mu_);
  return groups_.empty();
}

SharedAnswers::Group* SharedAnswers::TakeableLocked() {
  bool all_ok = true;
  for (Group& group : groups_) {
    all_ok = all_ok && group.ok;
    if (group.next == group.count) continue;  // all taken, some still under way
    // Answers of the groups before this one are under way: it may start only if all of them, and
    // it, succeeded.
    if (&group != &groups_.front() && !all_ok) return nullptr;
    return &group;
  }
  return nullptr;
}

SharedAnswers::Piece SharedAnswers::TakeLocked(size_t most) {
  Group* group = most == 0 ? nullptr : TakeableLocked();
  if (group == nullptr) return {};
  Piece piece{group, group->next, group->next + std::min(most, group->count - group->next)};
  group->next = piece.end;
  untaken_.fetch_sub(piece.end - piece.first, std::memory_order_relaxed);
  return piece;
}

void SharedAnswers::AnswerLocked(const Piece& piece) {
  ++busy_;
  // Not moved or destroyed before every index of the group has returned.
  const std::function<void(size_t)>* answer = &piece.group->answer;
  mu_.Unlock();
  for (size_t i = piece.first; i < piece.end; ++i) (*answer)(i);
  mu_.Lock();
  piece.group->answered += piece.end - piece.first;
  // What the groups' answers held is let go without the lock.
  std::vector<std::function<void(size_t)>> done;
  while (!groups_.empty() && groups_.front().answered == groups_.front().count) {
    done.push_back(std::move(groups_.front().answer));
    groups_.pop_front();
  }
  if (!done.empty()) {
    mu_.Unlock();
    done.clear();
    mu_.Lock();
  }
  --busy_;
}

}  // namespace monitor::spool
