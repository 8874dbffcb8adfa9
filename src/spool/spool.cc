#include "spool/spool.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/path.h"
#include "common/status_macros.h"
#include "common/thread_name.h"
#include "spool/record_format.h"
#include "spool/spool_folder.h"

// The folder's files are described in spool_folder.h, the records in record_format.h, how Open
// reads them in recovery.h. Records are written only by the sync task, one group at a time at the
// end of the newest segment. Positions increase through the files; the gaps are those damage
// found at Open and those a restart skipped (marked done, so that no Take spans them).

namespace monitor::spool {
namespace {

// Done records stay in the newest segment until it is closed: a segment of at most an eighth of
// max_bytes keeps them from filling the spool.
int64_t SegmentLimit(const SpoolOptions& options) {
  return std::max<int64_t>(4096, std::min(options.segment_bytes, options.max_bytes / 8));
}

SegmentWriter MakeWriter(const std::string& dir, uint32_t key, const SpoolOptions& options,
                         RecoveredState& state) {
  auto& [first, newest] = *state.segments.rbegin();
  newest.file = options.wrap_file ? options.wrap_file(std::move(newest.file)) : newest.file;
  return SegmentWriter(dir, key, SegmentLimit(options), options.max_bytes, options.wrap_file,
                       {first, newest.path, newest.file}, newest.size, state.newest_length,
                       state.reserved);
}

RecoveredState& WrapOlder(RecoveredState& state, const WrapFile& wrap) {
  if (!wrap) return state;
  for (auto it = state.segments.begin(); std::next(it) != state.segments.end(); ++it) {
    it->second.file = wrap(std::move(it->second.file));
  }
  return state;
}

}  // namespace

Spool::Spool(std::unique_ptr<FolderLock> lock, SpoolOptions options, std::string identity,
             RecoveredState state)
    : lock_(std::move(lock)),
      options_(std::move(options)),
      dir_(Utf8FromPath(options_.dir)),
      identity_(std::move(identity)),
      key_(RecordKey(identity_)),
      first_appended_here_(state.next_position),
      writer_(MakeWriter(dir_, key_, options_, WrapOlder(state, options_.wrap_file))),
      set_(state),
      hand_out_(set_, std::move(state.interrupted), std::move(state.handed_file),
                first_appended_here_),
      queue_(first_appended_here_, options_.max_bytes) {
  sync_thread_ = std::thread([this] { SyncLoop(); });
}

Spool::~Spool() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    closed_ = true;
  }
  sync_thread_.join();
  answers_.Finish();
  // Nothing was written at or past the synced end (a failed group was cut off again): positions
  // run on without a gap at the next Open. Should this fail, the next Open skips to the
  // reservation, which is as safe.
  uint64_t synced_next = 0;
  {
    absl::MutexLock lock(&mu_);
    synced_next = set_.synced_next();
  }
  if (synced_next < writer_.reserved()) WriteReservation(dir_, synced_next).IgnoreError();
}

void Spool::AppendThen(uint8_t kind, std::string payload, Appended done) {
  auto pending = std::make_unique<Pending>();
  pending->kind = kind;
  pending->payload = std::move(payload);
  pending->done = std::move(done);
  absl::Status queued;
  {
    absl::MutexLock lock(&mu_);
    queued = queue_.Queue(pending, set_.bytes());
    if (queued.ok()) return;
  }
  pending->done(queued);
}

Taken Spool::Take(size_t max_records, int64_t max_bytes, absl::Duration wait) {
  Taken taken;
  taken.records = TakeNoting(max_records, max_bytes, wait, taken);
  if (!taken.records.empty()) {
    absl::MutexLock lock(&mu_);
    hand_out_.Taken(taken.records.front().position, taken.records.back().position);
  }
  return taken;
}

namespace {

// Gives up a Take's turn when it returns.
class TakeTurn {
 public:
  TakeTurn(absl::Mutex& mu, bool& taking) : mu_(mu), taking_(taking) {}
  ~TakeTurn() {
    absl::MutexLock turn(&mu_);
    taking_ = false;
  }
  TakeTurn(const TakeTurn&) = delete;
  TakeTurn& operator=(const TakeTurn&) = delete;

 private:
  absl::Mutex& mu_;
  bool& taking_;
};

}  // namespace

std::vector<Record> Spool::TakeNoting(size_t max_records, int64_t max_bytes, absl::Duration wait,
                                      Taken& taken) {
  const absl::Time deadline = absl::Now() + wait;
  std::vector<Record> records;
  // One Take at a time waits for records under mu_, whose waiters' conditions are evaluated at
  // every release of mu_ (one for each append): the other Takes wait for their turn here.
  {
    absl::MutexLock turn(&take_mu_);
    const auto turn_free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(take_mu_) { return !taking_; };
    if (!take_mu_.AwaitWithDeadline(absl::Condition(&turn_free), deadline)) return records;
    taking_ = true;
  }
  const TakeTurn turn(take_mu_, taking_);
  int64_t bytes = 0;  // of the payloads in `records`
  while (records.size() < max_records) {
    ReadPlan plan;
    {
      absl::MutexLock lock(&mu_);
      const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return closed_ ||
               (!reading_ && !gathering_ && (hand_out_.HasReturned() || hand_out_.Unread()));
      };
      const auto whole = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return closed_ || !hand_out_.Few(max_records, max_bytes);
      };
      if (records.empty()) {
        while (true) {
          mu_.AwaitWithDeadline(absl::Condition(&ready), deadline);
          if (closed_ || !ready()) return records;
          const absl::Time gathered = GatheredLocked();
          if (whole() || options_.clock->Now() >= gathered || absl::Now() >= deadline) break;
          // The other Takes wait meanwhile. What there was may be gone when this one looks
          // again (taken by a Take that was reading on).
          gathering_ = true;
          mu_.AwaitWithDeadline(
              absl::Condition(&whole),
              std::min(absl::Now() + (gathered - options_.clock->Now()), deadline));
          gathering_ = false;
        }
      } else if (closed_ || reading_ || hand_out_.HasReturned() || !hand_out_.Unread()) {
        // The run read so far ends where the next segment has nothing more yet to give.
        return records;
      }
      reading_ = true;
      plan = hand_out_.Plan(max_records - records.size());
    }
    absl::StatusOr<std::vector<SegmentRead>> reads = ReadSegment(
        plan, key_, max_records - records.size(), max_bytes > 0 ? max_bytes - bytes : 0);
    bool more = false;
    {
      absl::MutexLock lock(&mu_);
      reading_ = false;
      if (reads.ok() == read_failing_) {
        read_failing_ = !reads.ok();
        taken.read = reads.status();
      }
      if (!reads.ok()) {
        // Not tried again at once: the error may last.
        if (records.empty()) mu_.AwaitWithDeadline(absl::Condition(&closed_), deadline);
        return records;
      }
      more = hand_out_.Commit(plan, *reads, max_records, max_bytes, records, bytes, taken.damaged);
    }
    if (!records.empty() && !more) return records;
  }
  return records;
}

// Until when a Take that finds few records waits for more (on the spool's clock): the time the
// cursor's record was appended, plus gather; the infinite past for a record found at Open, or
// when gathering is off.
absl::Time Spool::GatheredLocked() {
  const uint64_t cursor = hand_out_.CursorPosition();
  if (options_.gather <= absl::ZeroDuration() || cursor < first_appended_here_) {
    return absl::InfinitePast();
  }
  const std::optional<absl::Time> appended = set_.times().At(cursor);
  if (!appended.has_value()) return absl::InfinitePast();
  return *appended + options_.gather;
}

void Spool::Prepared(uint64_t first, uint64_t last) {
  absl::MutexLock lock(&mu_);
  hand_out_.Prepared(first, last);
}

void Spool::Return(uint64_t first, uint64_t last) {
  absl::MutexLock lock(&mu_);
  hand_out_.Return(first, last);
}

void Spool::Done(uint64_t first, uint64_t last) {
  {
    absl::MutexLock lock(&mu_);
    hand_out_.Done(first, last);
    if (!set_.Done(first, last)) return;
  }
  DeleteFinished();
}

uint64_t Spool::OldestHeld() const {
  absl::MutexLock lock(&mu_);
  return set_.OldestHeld();
}

uint64_t Spool::Waiting() const {
  absl::MutexLock lock(&mu_);
  return set_.waiting();
}

int64_t Spool::Bytes() const {
  absl::MutexLock lock(&mu_);
  return set_.bytes();
}

std::optional<absl::Time> Spool::OldestWaitingAppended() const {
  absl::MutexLock lock(&mu_);
  const uint64_t oldest = set_.OldestWaiting();
  if (oldest >= set_.synced_next()) return std::nullopt;
  return set_.times().At(oldest);
}

void Spool::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
}

// Deletes the segments whose every position is done. OldestHeld moves past a segment only once
// its deletion is durable, so that no file the database was told is gone comes back after a
// crash.
void Spool::DeleteFinished() {
  std::vector<std::pair<uint64_t, std::string>> finished;
  {
    absl::MutexLock lock(&mu_);
    finished = set_.Finished();
  }
  if (finished.empty()) return;
  absl::MutexLock delete_lock(&delete_mu_);
  const std::vector<uint64_t> deleted = DeleteSegmentFiles(dir_, finished);
  if (deleted.empty()) return;
  absl::MutexLock lock(&mu_);
  set_.Forget(deleted);
}

// The sync task: writes each group of queued records with one write and one sync, and answers it.
void Spool::SyncLoop() {
  NameThisThread("spool-sync");
  const auto idle = [this] {
    absl::MutexLock lock(&mu_);
    return queue_.empty();
  };
  while (true) {
    answers_.Idle(idle);
    AppendQueue::Group group;
    int64_t held = 0;
    {
      absl::MutexLock lock(&mu_);
      mu_.Await(absl::Condition(
          +[](Spool* spool) ABSL_EXCLUSIVE_LOCKS_REQUIRED(spool->mu_) {
            return spool->stopping_ || !spool->queue_.empty();
          },
          this));
      if (queue_.empty()) return;
      group = queue_.TakeGroup();
      held = set_.bytes();
    }
    uint64_t position = group.first;
    for (const std::unique_ptr<Pending>& pending : group.pending) {
      writer_.Add(position++, pending->kind, pending->payload);
    }
    const uint64_t count = group.pending.size();
    SegmentWriter::Written written = writer_.Commit(group.first, count, held);
    absl::Status status = std::move(written.status);
    {
      absl::MutexLock lock(&mu_);
      queue_.Written(group, status.ok());
      written.status = status;
      set_.Written(written, group.first, count, options_.clock->Now());
    }
    if (!status.ok()) {
      status = absl::UnavailableError(
          absl::StrCat(absl::IsResourceExhausted(status) ? "spool full: " : "spool write failed: ",
                       status.message()));
    }
    answers_.Answer(std::move(group), std::move(status));
  }
}

absl::StatusOr<std::unique_ptr<Spool>> Spool::Open(SpoolOptions options, Recovery* recovery) {
  Recovery ignored;
  Recovery& recovery_found = recovery != nullptr ? *recovery : ignored;
  recovery_found = Recovery();
  const std::string dir = Utf8FromPath(options.dir);
  RETURN_IF_ERROR(MakeDirectories(dir));
  // The lock first: a folder in use by another process is left untouched.
  ASSIGN_OR_RETURN(std::unique_ptr<FolderLock> lock, LockFolder(dir));
  ASSIGN_OR_RETURN(const auto found, ListSegments(dir));
  ASSIGN_OR_RETURN(std::string identity, ReadOrMakeIdentity(dir, /*may_make=*/found.empty()));
  RemoveTemporaryFiles(dir);
  ASSIGN_OR_RETURN(const uint64_t reserved, ReadReservation(dir));
  RecoveredState state;
  RETURN_IF_ERROR(Recover(dir, found, RecordKey(identity), reserved, state, recovery_found));
  ASSIGN_OR_RETURN(state.handed_file, OpenHanded(dir, state.interrupted));
  std::unique_ptr<Spool> spool(
      new Spool(std::move(lock), std::move(options), std::move(identity), std::move(state)));
  // Segments whose every record damage took are finished already.
  spool->DeleteFinished();
  return spool;
}

}  // namespace monitor::spool
