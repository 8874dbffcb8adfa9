#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "spool/shared_answers.h"

namespace monitor::spool {

// Gets an append's outcome, exactly once: its position, or why it is not in the spool.
using Appended = std::function<void(absl::StatusOr<uint64_t> position)>;

// An append waiting for its group.
struct Pending {
  uint8_t kind = 0;
  std::string payload;
  Appended done;
};

// Appends that arrive together, taken as one group (one write and one sync), at consecutive
// positions in the order they were queued. Not thread-safe: the spool calls it under its lock.
class AppendQueue {
 public:
  struct Group {
    uint64_t first = 0;
    std::vector<std::unique_ptr<Pending>> pending;
    int64_t bytes = 0;  // encoded
  };

  AppendQueue(uint64_t next_position, int64_t max_bytes)
      : next_position_(next_position), max_bytes_(max_bytes) {}

  // Queues `pending` (taking it), or says why it cannot be appended (leaving it): InvalidArgument
  // for a payload larger than a record holds; Unavailable, "spool full: ...", when it and what is
  // queued would take the `held` bytes past max_bytes.
  absl::Status Queue(std::unique_ptr<Pending>& pending, int64_t held);
  bool empty() const { return queue_.empty(); }
  // Everything queued, as the next group.
  Group TakeGroup();
  // The group's write ended: a failed group's positions are given to the next one, so that the
  // files stay without gaps.
  void Written(const Group& group, bool ok);

 private:
  std::vector<std::unique_ptr<Pending>> queue_;
  int64_t queued_bytes_ = 0;
  uint64_t next_position_;
  const int64_t max_bytes_;
};

// Answers groups once written, in the order they were written, by whichever threads come by
// (Help) and by the sync task for what is left (Idle, Finish); answers of one outcome may
// overlap, the first of another comes after every answer before it has returned. Thread-safe.
class GroupAnswers {
 public:
  // Answers the group, whose write ended with `status`: a small group with nothing before it at
  // once, on this thread; otherwise queued behind the groups before it.
  void Answer(AppendQueue::Group group, absl::Status status);
  // A few answers, on this thread; none when no group waits. Never from within an answer.
  void Help();
  // The sync task with nothing to write: gives answers while `idle()` holds, then, still idle,
  // waits for those others took.
  void Idle(const std::function<bool()>& idle);
  // Gives every answer left and waits for those others took.
  void Finish();

 private:
  SharedAnswers answers_;
};

}  // namespace monitor::spool
