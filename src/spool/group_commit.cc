#include "spool/group_commit.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "spool/record_format.h"

namespace monitor::spool {
namespace {

// Help gives this many answers at a time: a few, so that the thread lending its time soon reads
// its next call.
constexpr size_t kHelpPiece = 4;
// The sync task takes the answers left in pieces of this many, looking for records to write
// between pieces, and so that threads that come by meanwhile still take some.
constexpr size_t kFinishPiece = 8;

}  // namespace

absl::Status AppendQueue::Queue(std::unique_ptr<Pending>& pending, int64_t held) {
  if (pending->payload.size() > kMaxPayload) {
    return absl::InvalidArgumentError(
        absl::StrFormat("spool record of %d bytes is larger than the most a record holds, %d bytes",
                        pending->payload.size(), kMaxPayload));
  }
  const int64_t size = static_cast<int64_t>(EncodedRecordSize(pending->payload));
  if (held + queued_bytes_ + size > max_bytes_) {
    return absl::UnavailableError(absl::StrFormat(
        "spool full: %d bytes held and %d queued, a record of %d more would pass max-bytes %d",
        held, queued_bytes_, size, max_bytes_));
  }
  queued_bytes_ += size;
  queue_.push_back(std::move(pending));
  return absl::OkStatus();
}

AppendQueue::Group AppendQueue::TakeGroup() {
  Group group;
  group.pending.swap(queue_);
  group.first = next_position_;
  next_position_ += group.pending.size();
  for (const std::unique_ptr<Pending>& pending : group.pending) {
    group.bytes += static_cast<int64_t>(EncodedRecordSize(pending->payload));
  }
  return group;
}

void AppendQueue::Written(const Group& group, bool ok) {
  queued_bytes_ -= group.bytes;
  if (!ok) next_position_ = group.first;
}

void GroupAnswers::Answer(AppendQueue::Group group, absl::Status status) {
  const uint64_t first = group.first;
  const auto answer = [first](const absl::Status& status, Pending& pending, size_t index) {
    if (status.ok()) {
      pending.done(first + index);
    } else {
      // A status of its own for each caller: copies of one would share a reference count that
      // the callers' threads drop in Abseil's uninstrumented code.
      pending.done(absl::Status(status.code(), status.message()));
    }
  };
  // A group smaller than a helper's piece, with no answer before it left, is answered at once:
  // at a low rate no thread may append for a while, and its answers would wait for the next
  // group's sync.
  std::vector<std::unique_ptr<Pending>>& pending = group.pending;
  if (pending.size() < kHelpPiece && answers_.Empty()) {
    for (size_t i = 0; i < pending.size(); ++i) answer(status, *pending[i], i);
    return;
  }
  const size_t count = pending.size();
  const bool ok = status.ok();
  auto shared = std::make_shared<std::vector<std::unique_ptr<Pending>>>(std::move(pending));
  answers_.Start(count, ok, [answer, shared, status = std::move(status)](size_t i) {
    answer(status, *(*shared)[i], i);
    (*shared)[i] = nullptr;  // freed on the thread that answered it
  });
}

void GroupAnswers::Help() { answers_.Help(kHelpPiece); }

void GroupAnswers::Idle(const std::function<bool()>& idle) {
  while (idle() && answers_.Help(kFinishPiece)) {
  }
  // Answers left that may not be taken yet (a group of another outcome than the one before, whose
  // answers others have under way) are waited for: once the threads that append go quiet,
  // nothing else would give them.
  if (answers_.Untaken() > 0 && idle()) answers_.Finish(kFinishPiece);
}

void GroupAnswers::Finish() { answers_.Finish(kFinishPiece); }

}  // namespace monitor::spool
