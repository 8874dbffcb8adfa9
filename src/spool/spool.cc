#include "spool/spool.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "common/path.h"
#include "common/status_macros.h"
#include "common/thread_name.h"
#include "spool/position_set.h"
#include "spool/record_format.h"
#include "spool/recovery.h"
#include "spool/shared_answers.h"
#include "spool/spool_file.h"
#include "spool/spool_folder.h"

// The appending spool. The folder's files are described in spool_folder.h, the records in
// record_format.h, how Open reads them in recovery.h.
//
// Records are written only by the sync task, one batch at a time at the end of the newest segment
// (one write, one fdatasync); a batch that fails is cut off again. Positions increase through the
// files; the gaps are those damage found at Open and those a restart skipped (marked done, so
// that no Take spans them).

namespace monitor::spool {
namespace {

// Take reads the files in pieces of this size (more for a larger record).
constexpr size_t kReadChunk = size_t{1} << 20;
// How far ahead of its writes the sync task makes room in the newest segment file (see MakeRoom).
// Written within the file's length, over blocks already written, a batch's fdatasync writes the
// data alone; written past it, the file system must also put the new length on disk (ext4: the
// inode's block, or a journal commit), which took a third of the sync's time, and of its
// processor time, on this project's machines. A MiB of zeros written and synced, a few times a
// second at full speed.
constexpr int64_t kRoomAhead = int64_t{1} << 20;
// With shared answers, HelpAnswer gives this many answers at a time: a few, so that the thread
// lending its time soon reads its next call.
constexpr size_t kHelpPiece = 4;
// The sync task takes the answers left in pieces of this many, looking for records to write
// between pieces, and so that threads that come by meanwhile still take some.
constexpr size_t kFinishPiece = 8;
// A record interrupted this often is handed out alone.
constexpr uint32_t kAloneFrom = 2;
// Append times kept for the records not done (see NoteAppendedLocked): the newest half of them
// exactly, the older ones thinned to a time step of their span over this many.
constexpr size_t kAppendTimes = 4096;

// Where a record lies.
struct Location {
  uint64_t segment = 0;  // the segment's first position
  int64_t offset = 0;
  size_t size = 0;  // header and payload
};

// The record `decoded` is, as Take hands it out.
Record ReadRecord(const DecodedRecord& decoded) {
  Record record;
  record.position = decoded.position;
  record.kind = decoded.kind;
  record.payload = std::string(decoded.payload);
  return record;
}

class SegmentSpool final : public Spool {
 public:
  using Segment = RecoveredSegment;
  using State = RecoveredState;

  SegmentSpool(std::unique_ptr<FolderLock> lock, SpoolOptions options, std::string identity,
               State state)
      : lock_(std::move(lock)),
        options_(std::move(options)),
        dir_(Utf8FromPath(options_.dir)),
        identity_(std::move(identity)),
        key_(RecordKey(identity_)),
        segment_limit_(SegmentLimit(options_)),
        first_appended_here_(state.next_position),
        newest_length_(state.newest_length),
        segments_(std::move(state.segments)),
        next_position_(state.next_position),
        synced_next_(state.next_position),
        bytes_(state.bytes),
        waiting_(state.records),
        done_(std::move(state.done)),
        appended_(std::move(state.appended)),
        interrupted_(std::move(state.interrupted)),
        handed_file_(std::move(state.handed_file)) {
    {
      absl::MutexLock lock(&mu_);
      for (auto& [first, segment] : segments_) segment.file = Wrapped(std::move(segment.file));
      WriteHandedLocked();
    }
    cursor_segment_ = segments_.begin()->first;
    cursor_expected_ = segments_.begin()->first;
    reserved_ = state.reserved;
    if (options_.shared_answers) shared_answers_ = std::make_unique<SharedAnswers>();
    sync_thread_ = std::thread([this] { SyncLoop(); });
  }

  ~SegmentSpool() override {
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
      closed_ = true;
    }
    sync_thread_.join();
    if (shared_answers_ != nullptr) shared_answers_->Finish(kFinishPiece);
    // Nothing was written at or past synced_next_ (a failed batch was cut off again): positions
    // run on without a gap at the next Open. Should this fail, the next Open skips to the
    // reservation, which is as safe.
    uint64_t synced_next = 0;
    {
      absl::MutexLock lock(&mu_);
      synced_next = synced_next_;
    }
    if (synced_next < reserved_) WriteReservation(dir_, synced_next).IgnoreError();
  }

  const std::string& identity() const override { return identity_; }

  void AppendThen(uint8_t kind, std::string payload, Appended done) override {
    auto pending = std::make_unique<Pending>();
    pending->kind = kind;
    pending->payload = std::move(payload);
    pending->done = std::move(done);
    absl::Status queued;
    {
      absl::MutexLock lock(&mu_);
      queued = QueueLocked(pending);
      if (queued.ok()) return;
    }
    pending->done(queued);
  }

  std::vector<Record> Take(size_t max_records, int64_t max_bytes, absl::Duration wait) override {
    Noted noted;
    std::vector<Record> records = TakeNoting(max_records, max_bytes, wait, noted);
    if (!records.empty()) {
      absl::MutexLock lock(&mu_);
      handed_ranges_.emplace(records.front().position, Span{records.back().position, 0});
      WriteHandedLocked();
    }
    if (options_.damaged_later) {
      for (const Recovery::Damage& damage : noted.damaged) options_.damaged_later(damage);
    }
    if (noted.read.has_value() && options_.read_status) options_.read_status(*noted.read);
    return records;
  }

  // What a Take found besides its records, to be reported without the lock.
  struct Noted {
    std::vector<Recovery::Damage> damaged;  // runs read past
    // Set when reading began to fail (the error) or works again (OK).
    std::optional<absl::Status> read;
  };

  // Gives up a Take's turn when it returns.
  class TakeTurn {
   public:
    explicit TakeTurn(SegmentSpool& spool) : spool_(spool) {}
    ~TakeTurn() {
      absl::MutexLock turn(&spool_.take_mu_);
      spool_.taking_ = false;
    }
    TakeTurn(const TakeTurn&) = delete;
    TakeTurn& operator=(const TakeTurn&) = delete;

   private:
    SegmentSpool& spool_;
  };

  // Take, noting in `noted` what it found besides its records.
  std::vector<Record> TakeNoting(size_t max_records, int64_t max_bytes, absl::Duration wait,
                                 Noted& noted) {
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
    const TakeTurn turn(*this);
    int64_t bytes = 0;  // of the payloads in `records`
    while (records.size() < max_records) {
      Plan plan;
      {
        absl::MutexLock lock(&mu_);
        const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return closed_ || (!reading_ && !gathering_ && (!returned_.empty() || UnreadLocked()));
        };
        const auto whole = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return closed_ || !FewLocked(max_records, max_bytes);
        };
        if (records.empty()) {
          while (true) {
            mu_.AwaitWithDeadline(absl::Condition(&ready), deadline);
            if (closed_ || !ready()) return records;
            const absl::Time gathered = std::min(GatheredLocked(), deadline);
            if (whole() || absl::Now() >= gathered) break;
            // The other Takes wait meanwhile. What there was may be gone when this one looks
            // again (taken by a Take that was reading on).
            gathering_ = true;
            mu_.AwaitWithDeadline(absl::Condition(&whole), gathered);
            gathering_ = false;
          }
        } else if (closed_ || reading_ || !returned_.empty() || !UnreadLocked()) {
          // The run read so far ends where the next segment has nothing more yet to give.
          return records;
        }
        reading_ = true;
        plan = MakePlanLocked(max_records - records.size());
      }
      absl::StatusOr<std::vector<Read>> reads =
          Execute(plan, max_records - records.size(), max_bytes > 0 ? max_bytes - bytes : 0);
      bool more = false;
      {
        absl::MutexLock lock(&mu_);
        reading_ = false;
        if (reads.ok() == read_failing_) {
          read_failing_ = !reads.ok();
          noted.read = reads.status();
        }
        if (!reads.ok()) {
          // Not tried again at once: the error may last.
          if (records.empty()) mu_.AwaitWithDeadline(absl::Condition(&closed_), deadline);
          return records;
        }
        more = CommitLocked(plan, *reads, max_records, max_bytes, records, bytes, noted.damaged);
      }
      if (!records.empty() && !more) return records;
    }
    return records;
  }

  void Prepared(uint64_t first, uint64_t last) override {
    absl::MutexLock lock(&mu_);
    if (EraseSpans(handed_ranges_, first, last)) WriteHandedLocked();
  }

  void Return(uint64_t first, uint64_t last) override {
    absl::MutexLock lock(&mu_);
    for (auto it = handed_.lower_bound(first); it != handed_.end() && it->first <= last;) {
      returned_.insert(*it);
      it = handed_.erase(it);
    }
    if (EraseSpans(handed_ranges_, first, last)) WriteHandedLocked();
  }

  void Done(uint64_t first, uint64_t last) override {
    {
      absl::MutexLock lock(&mu_);
      handed_.erase(handed_.lower_bound(first), handed_.upper_bound(last));
      returned_.erase(returned_.lower_bound(first), returned_.upper_bound(last));
      const bool was_handed = EraseSpans(handed_ranges_, first, last);
      if (EraseSpans(interrupted_, first, last) || was_handed) WriteHandedLocked();
      // Only positions that are held count: below the oldest segment they are gone, at or past
      // synced_next_ they are not there yet.
      first = std::max(first, segments_.begin()->first);
      last = std::min(last, synced_next_ - 1);
      if (first > last) return;
      waiting_ -= done_.Add(first, last);
      // Forget the appends whose records are all done.
      const uint64_t oldest = OldestWaitingLocked();
      while (appended_.size() > 1 && std::next(appended_.begin())->first <= oldest) {
        appended_.erase(appended_.begin());
      }
    }
    DeleteFinished();
  }

  uint64_t OldestHeld() const override {
    absl::MutexLock lock(&mu_);
    return segments_.begin()->first;
  }

  uint64_t Waiting() const override {
    absl::MutexLock lock(&mu_);
    return waiting_;
  }

  int64_t Bytes() const override {
    absl::MutexLock lock(&mu_);
    return bytes_;
  }

  std::optional<absl::Time> OldestWaitingAppended() const override {
    absl::MutexLock lock(&mu_);
    const uint64_t oldest = OldestWaitingLocked();
    if (oldest >= synced_next_) return std::nullopt;
    auto it = appended_.upper_bound(oldest);
    if (it == appended_.begin()) return std::nullopt;
    return std::prev(it)->second;
  }

  void HelpAnswer() override {
    if (shared_answers_ != nullptr) shared_answers_->Help(kHelpPiece);
  }

  void Close() override {
    absl::MutexLock lock(&mu_);
    closed_ = true;
  }

  // Deletes the segments whose every position is done.
  void DeleteFinished() {
    std::vector<std::pair<uint64_t, std::string>> finished;
    {
      absl::MutexLock lock(&mu_);
      finished = FinishedSegmentsLocked();
    }
    if (!finished.empty()) DeleteSegments(finished);
  }

 private:
  // A record waiting for its batch, and who gets the outcome; the sync task's once queued.
  struct Pending {
    uint8_t kind = 0;
    std::string payload;
    Appended done;
  };

  // Queues `pending` for the sync task (taking it), or says why it cannot be appended (leaving it).
  absl::Status QueueLocked(std::unique_ptr<Pending>& pending) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (pending->payload.size() > kMaxPayload) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "spool record of %d bytes is larger than the most a record holds, %d bytes",
          pending->payload.size(), kMaxPayload));
    }
    const int64_t size = static_cast<int64_t>(EncodedRecordSize(pending->payload));
    if (bytes_ + queued_bytes_ + size > options_.max_bytes) {
      return absl::UnavailableError(absl::StrFormat(
          "spool full: %d bytes held and %d queued, a record of %d more would pass max-bytes %d",
          bytes_, queued_bytes_, size, options_.max_bytes));
    }
    queued_bytes_ += size;
    queue_.push_back(std::move(pending));
    return absl::OkStatus();
  }

  // What one Take reads, chosen under the lock and read without it.
  struct Plan {
    // Records given back by Return, in order of position (when non-empty, the cursor is unused).
    std::vector<std::pair<uint64_t, Location>> returned;
    std::map<uint64_t, std::shared_ptr<SpoolFile>> files;
    // Otherwise the segment at the cursor, from `offset` to `end`.
    uint64_t segment = 0;
    std::shared_ptr<SpoolFile> file;
    int64_t offset = 0;
    int64_t end = 0;
    std::map<int64_t, int64_t> damaged;
    // The positions a record there may carry: [lo, hi).
    uint64_t lo = 0;
    uint64_t hi = 0;
  };

  // One record read (or, with `damaged`, a run of bytes that is none), in file order.
  struct Read {
    Record record;
    Location location;
    // A run that did not verify while reading: [location.offset, location.offset + size); the
    // next record is `record` (position 0 when the run reaches `end`).
    bool damaged = false;
  };

  // The position of the oldest record held and not done (synced_next_ when there is none).
  uint64_t OldestWaitingLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return std::min(synced_next_, done_.FirstAbsentFrom(segments_.begin()->first));
  }

  // Rewrites the file `handed` (see the top of this file): one write, no sync. A failure costs
  // only the counts a death would add, so it is not reported.
  void WriteHandedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (handed_file_ == nullptr) return;
    const std::string data = EncodeHanded(handed_ranges_, interrupted_);
    size_t written = 0;
    handed_file_->WriteAt(0, data, written).IgnoreError();
  }

  static int64_t SegmentLimit(const SpoolOptions& options) {
    // Done records stay in the newest segment until it is closed: a segment of at most an
    // eighth of max_bytes keeps them from filling the spool.
    return std::max<int64_t>(4096, std::min(options.segment_bytes, options.max_bytes / 8));
  }

  // Whether less than a whole Take of `max_records` records or `max_bytes` waits to be handed
  // out: no record is given back, and what the cursor has to read lies in the newest segment and
  // is less (done records among it counted too).
  bool FewLocked(size_t max_records, int64_t max_bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!returned_.empty()) return false;
    NormalizeCursorLocked();
    const auto newest = std::prev(segments_.end());
    if (cursor_segment_ != newest->first) return false;
    return synced_next_ - cursor_expected_ < max_records &&
           (max_bytes <= 0 || newest->second.size - cursor_offset_ < max_bytes);
  }

  // Until when a Take that finds few records waits for more (see SpoolOptions::gather): the time
  // the cursor's record was appended, plus gather; the infinite past for a record found at Open,
  // or when gathering is off.
  absl::Time GatheredLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (options_.gather <= absl::ZeroDuration() || cursor_expected_ < first_appended_here_) {
      return absl::InfinitePast();
    }
    auto it = appended_.upper_bound(cursor_expected_);
    if (it == appended_.begin()) return absl::InfinitePast();
    return std::prev(it)->second + options_.gather;
  }

  // Keeps when the batch from `first` on was appended. While nothing is done (the database away)
  // a batch a sync would add an entry each: past 2 * kAppendTimes, the entries older than the
  // newest kAppendTimes / 2 are thinned so that they lie a step of their span / kAppendTimes
  // apart. A thinned batch takes the time of the entry before it, at most a step earlier: the
  // oldest record's age is overstated by at most its span / kAppendTimes, and what is kept stays
  // under 2 * kAppendTimes entries, however long the outage.
  void NoteAppendedLocked(uint64_t first, absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    appended_.emplace_hint(appended_.end(), first, now);
    if (appended_.size() < 2 * kAppendTimes) return;
    const absl::Duration step = (appended_.rbegin()->second - appended_.begin()->second) /
                                static_cast<int64_t>(kAppendTimes);
    const auto exact = std::prev(appended_.end(), kAppendTimes / 2);
    absl::Time kept = appended_.begin()->second;
    for (auto it = std::next(appended_.begin()); it != exact;) {
      if (it->second - kept < step) {
        it = appended_.erase(it);
      } else {
        kept = it->second;
        ++it;
      }
    }
  }

  // Whether the cursor has records to read.
  bool UnreadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    NormalizeCursorLocked();
    return cursor_offset_ < segments_.at(cursor_segment_).size;
  }

  // Moves the cursor off deleted segments, damaged runs and finished segments.
  void NormalizeCursorLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = segments_.lower_bound(cursor_segment_);
    if (it->first != cursor_segment_) {
      cursor_segment_ = it->first;
      cursor_offset_ = 0;
    }
    while (true) {
      if (auto run = it->second.damaged.find(cursor_offset_); run != it->second.damaged.end()) {
        cursor_offset_ = run->second;
      } else if (cursor_offset_ >= it->second.size && std::next(it) != segments_.end()) {
        ++it;
        cursor_segment_ = it->first;
        cursor_offset_ = 0;
      } else {
        break;
      }
    }
    cursor_expected_ = std::max(cursor_expected_, cursor_segment_);
  }

  Plan MakePlanLocked(size_t max_records) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Plan plan;
    if (!returned_.empty()) {
      uint64_t expected = returned_.begin()->first;
      for (auto it = returned_.begin();
           it != returned_.end() && it->first == expected && plan.returned.size() < max_records;
           ++it, ++expected) {
        plan.returned.push_back(*it);
        plan.files.emplace(it->second.segment, segments_.at(it->second.segment).file);
      }
      return plan;
    }
    auto it = segments_.find(cursor_segment_);
    plan.segment = cursor_segment_;
    plan.file = it->second.file;
    plan.offset = cursor_offset_;
    plan.end = it->second.size;
    plan.damaged.insert(it->second.damaged.lower_bound(cursor_offset_), it->second.damaged.end());
    plan.lo = cursor_expected_;
    plan.hi = std::next(it) == segments_.end() ? synced_next_ : std::next(it)->first;
    return plan;
  }

  // Reads what `plan` names, without the lock: up to `max_records` records, and no more once
  // their payloads hold `max_bytes` (when above 0).
  absl::StatusOr<std::vector<Read>> Execute(const Plan& plan, size_t max_records,
                                            int64_t max_bytes) {
    std::vector<Read> reads;
    if (!plan.returned.empty()) {
      for (const auto& [position, location] : plan.returned) {
        std::string data(location.size, '\0');
        absl::StatusOr<size_t> n =
            plan.files.at(location.segment)->ReadAt(location.offset, data.data(), data.size());
        if (!n.ok()) return n.status();
        std::optional<DecodedRecord> record = DecodeRecord(data, 0, position, position + 1, key_);
        if (!record) {
          // It verified when it was first read, and no longer does: it is lost.
          Read lost;
          lost.damaged = true;
          lost.record.position = position;
          lost.location = location;
          reads.push_back(std::move(lost));
          break;
        }
        reads.push_back({ReadRecord(*record), location});
      }
      return reads;
    }
    // The bytes [base, base + buffer.size()) of the segment.
    std::string buffer;
    int64_t base = plan.offset;
    const auto fill = [&](int64_t offset, size_t need) -> absl::Status {
      if (offset >= base && offset + static_cast<int64_t>(need) <= base + std::ssize(buffer)) {
        return absl::OkStatus();
      }
      const size_t size = static_cast<size_t>(
          std::min<int64_t>(plan.end - offset, static_cast<int64_t>(std::max(need, kReadChunk))));
      buffer.resize(size);
      absl::StatusOr<size_t> n = plan.file->ReadAt(offset, buffer.data(), size);
      if (!n.ok()) return n.status();
      buffer.resize(*n);
      base = offset;
      return absl::OkStatus();
    };
    uint64_t lo = plan.lo;
    int64_t offset = plan.offset;
    int64_t read_bytes = 0;
    // Done records are read past too; the count bounds the work of one Take.
    while (offset < plan.end && reads.size() < max_records &&
           (max_bytes <= 0 || read_bytes < max_bytes)) {
      if (auto run = plan.damaged.find(offset); run != plan.damaged.end()) {
        offset = run->second;
        continue;
      }
      if (absl::Status s = fill(offset, kRecordHeaderSize); !s.ok()) return s;
      const std::string_view view(buffer);
      const size_t at = static_cast<size_t>(offset - base);
      size_t need = kRecordHeaderSize;
      if (view.size() - at >= kRecordHeaderSize) {
        need += std::min<uint64_t>(GetLittleEndian(view.data() + at + 4, 4), kMaxPayload);
      }
      if (absl::Status s = fill(offset, need); !s.ok()) return s;
      std::optional<DecodedRecord> record =
          DecodeNextRecord(buffer, static_cast<size_t>(offset - base), lo, plan.hi, key_);
      if (!record) {
        // Synced bytes that no longer verify: the run up to the next record that does (or to
        // the end) is skipped, as Open skips damage.
        Read run;
        run.damaged = true;
        run.location = {plan.segment, offset, 0};
        if (absl::Status s = fill(offset, static_cast<size_t>(plan.end - offset)); !s.ok()) {
          return s;
        }
        const size_t from = static_cast<size_t>(offset - base);
        std::optional<size_t> next = FindKeyedRecord(buffer, from + 1, lo, plan.hi, key_);
        const size_t next_at = next ? *next : buffer.size();
        run.location.size = next_at - from;
        if (next) {
          std::optional<DecodedRecord> found = DecodeRecord(buffer, next_at, lo, plan.hi, key_);
          run.record.position = found->position;
        }
        reads.push_back(std::move(run));
        offset += static_cast<int64_t>(next_at - from);
        if (!next) break;
        continue;
      }
      reads.push_back({ReadRecord(*record), Location{plan.segment, offset, record->size}});
      read_bytes += static_cast<int64_t>(record->payload.size());
      lo = record->position + 1;
      offset += static_cast<int64_t>(record->size);
    }
    return reads;
  }

  // Whether `record` may join `records` (whose payloads hold `bytes`) under the bounds of a
  // Take, giving it its interrupted count: a first record always may.
  bool JoinsLocked(Record& record, const std::vector<Record>& records, int64_t max_bytes,
                   int64_t bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    record.interrupted = CountAt(interrupted_, record.position);
    if (record.position >= first_appended_here_) {
      auto it = appended_.upper_bound(record.position);
      if (it != appended_.begin()) record.appended = std::prev(it)->second;
    }
    if (records.empty()) return true;
    if (record.interrupted >= kAloneFrom || records.back().interrupted >= kAloneFrom) return false;
    return max_bytes <= 0 || bytes + static_cast<int64_t>(record.payload.size()) <= max_bytes;
  }

  // Hands out what was read, adding to `records` (whose payloads hold `bytes`), as far as it is
  // still to be handed out and the bounds of the Take allow: records done meanwhile are passed
  // over before the first one and end the run after it. Returns whether the run may go on with
  // what the cursor reads next. Damaged runs found are added to `damaged`.
  bool CommitLocked(const Plan& plan, std::vector<Read>& reads, size_t max_records,
                    int64_t max_bytes, std::vector<Record>& records, int64_t& bytes,
                    std::vector<Recovery::Damage>& damaged) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!plan.returned.empty()) {
      for (Read& read : reads) {
        const uint64_t position = read.record.position;
        auto it = returned_.find(position);
        if (read.damaged) {
          if (it != returned_.end()) {
            returned_.erase(it);
            waiting_ -= done_.Add(position, position);
            damaged.push_back({SegmentName(read.location.segment), read.location.offset,
                               static_cast<int64_t>(read.location.size)});
          }
          break;
        }
        if (it == returned_.end()) {
          if (records.empty()) continue;
          break;
        }
        if (!records.empty() && position != records.back().position + 1) break;
        if (!JoinsLocked(read.record, records, max_bytes, bytes)) break;
        handed_.insert(*it);
        returned_.erase(it);
        bytes += static_cast<int64_t>(read.record.payload.size());
        records.push_back(std::move(read.record));
      }
      return false;
    }
    // The cursor may have moved only if its segment was deleted meanwhile (every record done).
    if (cursor_segment_ != plan.segment || cursor_offset_ != plan.offset) return false;
    for (Read& read : reads) {
      if (read.damaged) {
        Segment& segment = segments_.at(plan.segment);
        const int64_t end = read.location.offset + static_cast<int64_t>(read.location.size);
        segment.damaged.emplace(read.location.offset, end);
        damaged.push_back({SegmentName(plan.segment), read.location.offset,
                           static_cast<int64_t>(read.location.size)});
        // The positions the run held are lost: done, so that no Take spans them.
        const uint64_t next = read.record.position != 0 ? read.record.position : plan.hi;
        if (next > cursor_expected_) waiting_ -= done_.Add(cursor_expected_, next - 1);
        cursor_offset_ = end;
        cursor_expected_ = std::max(cursor_expected_, next);
        if (!records.empty()) return false;
        continue;
      }
      const uint64_t position = read.record.position;
      if (done_.Contains(position)) {
        if (!records.empty()) return false;
      } else {
        if (!returned_.empty() || records.size() == max_records) return false;
        if (!records.empty() && position != records.back().position + 1) return false;
        if (!JoinsLocked(read.record, records, max_bytes, bytes)) return false;
        handed_.emplace(position, read.location);
        bytes += static_cast<int64_t>(read.record.payload.size());
        records.push_back(std::move(read.record));
      }
      cursor_offset_ = read.location.offset + static_cast<int64_t>(read.location.size);
      cursor_expected_ = position + 1;
    }
    return true;
  }

  // The segments, the newest excepted, whose every position is done.
  std::vector<std::pair<uint64_t, std::string>> FinishedSegmentsLocked()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::vector<std::pair<uint64_t, std::string>> finished;
    for (auto it = segments_.begin(); std::next(it) != segments_.end(); ++it) {
      if (done_.Covers(it->first, std::next(it)->first - 1)) {
        finished.emplace_back(it->first, it->second.path);
      }
    }
    return finished;
  }

  // Deletes the files of finished segments and syncs the folder, then forgets them: OldestHeld
  // moves past a segment only once its deletion is durable, so that no file the database was
  // told is gone comes back after a crash. A file that cannot be deleted stays held, and a later
  // Done tries again.
  void DeleteSegments(const std::vector<std::pair<uint64_t, std::string>>& finished) {
    absl::MutexLock delete_lock(&delete_mu_);
    std::vector<uint64_t> deleted;
    for (const auto& [first, path] : finished) {
      absl::Status status = RemoveFile(path);
      if (status.ok() || absl::IsNotFound(status)) deleted.push_back(first);
    }
    if (deleted.empty() || !SyncDirectory(dir_).ok()) return;
    absl::MutexLock lock(&mu_);
    for (uint64_t first : deleted) {
      auto it = segments_.find(first);
      if (it == segments_.end()) continue;
      bytes_ -= it->second.size;
      segments_.erase(it);
    }
    done_.DropBelow(segments_.begin()->first);
  }

  // The sync task: writes each batch of queued records with one write and one sync.
  void SyncLoop() {
    NameThisThread("spool-sync");
    std::string buffer;
    while (true) {
      std::vector<std::unique_ptr<Pending>> batch;
      uint64_t first = 0;
      uint64_t newest = 0;
      std::shared_ptr<SpoolFile> file;
      int64_t offset = 0;
      int64_t held = 0;
      if (shared_answers_ != nullptr) {
        // With nothing to write, the answers nobody took are given here: a piece at a time, and
        // records that come meanwhile are written first.
        const auto idle = [this] {
          absl::MutexLock lock(&mu_);
          return queue_.empty();
        };
        while (idle() && shared_answers_->Help(kFinishPiece)) {
        }
        // Answers left that may not be taken yet (a group of another outcome than the one before,
        // whose answers others have under way) are waited for: once the threads that append go
        // quiet, nothing else would give them.
        if (shared_answers_->Untaken() > 0 && idle()) shared_answers_->Finish(kFinishPiece);
      }
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(
            +[](SegmentSpool* spool) ABSL_EXCLUSIVE_LOCKS_REQUIRED(spool->mu_) {
              return spool->stopping_ || !spool->queue_.empty();
            },
            this));
        if (queue_.empty()) return;
        batch.swap(queue_);
        first = next_position_;
        next_position_ += batch.size();
        auto it = std::prev(segments_.end());
        newest = it->first;
        file = it->second.file;
        offset = it->second.size;
        held = bytes_;
      }
      int64_t batch_bytes = 0;
      for (const std::unique_ptr<Pending>& pending : batch)
        batch_bytes += static_cast<int64_t>(EncodedRecordSize(pending->payload));

      absl::Status status;
      if (first + batch.size() > reserved_) {
        // Reserved (and synced) before any record past the reservation is written.
        const uint64_t reserved = first + batch.size() + kReservationBlock;
        status = WriteReservation(dir_, reserved);
        if (status.ok()) reserved_ = reserved;
      }
      if (status.ok() && offset >= segment_limit_) {
        // A closed segment ends with its last record: room made ahead under a larger limit (an
        // earlier run's) is given back, or the next Open would take its zeros for damage.
        if (newest_length_ > offset && file->Truncate(offset).ok()) file->Sync().IgnoreError();
        status = StartSegment(first, file);
        offset = 0;
        newest = first;
        if (status.ok()) newest_length_ = 0;
      }
      if (status.ok()) {
        buffer.clear();
        uint64_t position = first;
        for (const std::unique_ptr<Pending>& pending : batch)
          EncodeRecord(key_, position++, pending->kind, pending->payload, buffer);
        MakeRoom(*file, offset, offset + static_cast<int64_t>(buffer.size()), held);
        size_t written = 0;
        status = file->WriteAt(offset, buffer, written);
        newest_length_ = std::max(newest_length_, offset + static_cast<int64_t>(written));
        if (status.ok()) status = file->Sync();
        if (!status.ok()) {
          // Cut what the failed batch left, so that the file ends with its last synced record
          // and the next batch lands there. Should the cut fail too, Take still reads only up to
          // the synced size, and the next batch writes over the rest.
          if (file->Truncate(offset).ok()) file->Sync().IgnoreError();
          newest_length_ = offset;
        }
      }

      {
        absl::MutexLock lock(&mu_);
        queued_bytes_ -= batch_bytes;
        if (status.ok()) {
          segments_.at(newest).size = offset + batch_bytes;
          bytes_ += batch_bytes;
          synced_next_ = first + batch.size();
          waiting_ += batch.size();
          NoteAppendedLocked(first, absl::Now());
        } else {
          // The positions are given again to the next batch: the files stay without gaps.
          next_position_ = first;
          status = absl::UnavailableError(absl::StrCat(
              absl::IsResourceExhausted(status) ? "spool full: " : "spool write failed: ",
              status.message()));
        }
      }
      Answer(std::move(batch), first, std::move(status));
    }
  }

  // Answers a group whose records begin at `first`, without the lock: here and now, in order, or,
  // with shared answers, by leaving it to SharedAnswers behind the groups before it. The sync task
  // then goes on to write the next group; the threads that append take pieces of this one, and
  // the sync task what is left once it has nothing to write (at the top of SyncLoop).
  void Answer(std::vector<std::unique_ptr<Pending>> batch, uint64_t first, absl::Status status) {
    const auto answer = [first](const absl::Status& status, Pending& pending, size_t index) {
      if (status.ok()) {
        pending.done(first + index);
      } else {
        // A status of its own for each caller: copies of one would share a reference count
        // that the callers' threads drop in Abseil's uninstrumented code.
        pending.done(absl::Status(status.code(), status.message()));
      }
    };
    // A group smaller than a helper's piece, with no answer before it left, is answered here at
    // once: at a low rate no thread may append for a while, and its answers would wait for the
    // next group's sync. A larger one, under load, costs the next group less left to the helpers.
    if (shared_answers_ == nullptr || (batch.size() < kHelpPiece && shared_answers_->Empty())) {
      for (size_t i = 0; i < batch.size(); ++i) answer(status, *batch[i], i);
      return;
    }
    const size_t count = batch.size();
    const bool ok = status.ok();
    auto group = std::make_shared<std::vector<std::unique_ptr<Pending>>>(std::move(batch));
    shared_answers_->Start(count, ok, [answer, group, status = std::move(status)](size_t i) {
      answer(status, *(*group)[i], i);
      (*group)[i] = nullptr;  // freed on the thread that answered it
    });
  }

  // Makes room in the newest segment file, whose records end at `offset`, for a batch that ends at
  // `end` and the batches after it: up to kRoomAhead past it, within the segment's limit and,
  // with the `held` bytes of the segment files, within max_bytes. The room is zeros, written and
  // synced here: a record written over blocks that are on disk already changes nothing else, so
  // its group's sync writes the data alone. (Room taken with fallocate is marked unwritten, and
  // the first write into each block must put the mark's change on disk too, a write of the
  // extent's block and one of the inode, each waited for: under load the group's fdatasync took
  // 299 µs on average that way, 186 into zeros.) Where no room can be made (a full disk, a batch
  // past the limit), the write lengthens the file. Runs on the sync task.
  void MakeRoom(SpoolFile& file, int64_t offset, int64_t end, int64_t held) {
    if (end <= newest_length_) return;
    const int64_t length =
        std::min({end + kRoomAhead, segment_limit_, offset + options_.max_bytes - held});
    if (length < end) return;
    static const std::string* const zeros = new std::string(static_cast<size_t>(kRoomAhead), '\0');
    const int64_t from = newest_length_;
    absl::Status status;
    for (int64_t at = from; status.ok() && at < length;) {
      size_t written = 0;
      const size_t size = static_cast<size_t>(std::min<int64_t>(length - at, kRoomAhead));
      status = file.WriteAt(at, std::string_view(*zeros).substr(0, size), written);
      at += static_cast<int64_t>(written);
      newest_length_ = std::max(newest_length_, at);
    }
    if (status.ok()) status = file.Sync();
    if (status.ok()) return;
    // Given back, so that the file ends where the records and the room known to be there end;
    // should the cut fail, newest_length_ still covers every byte written, and the segment is cut
    // to its last record when it is closed.
    if (file.Truncate(from).ok()) newest_length_ = from;
  }

  std::shared_ptr<SpoolFile> Wrapped(std::shared_ptr<SpoolFile> file) const {
    return options_.wrap_file ? options_.wrap_file(std::move(file)) : file;
  }

  // Begins the segment named `first`, made durable in its folder, as the newest. Runs on the
  // sync task.
  absl::Status StartSegment(uint64_t first, std::shared_ptr<SpoolFile>& file) {
    const std::string path = JoinPath(dir_, SegmentName(first));
    absl::StatusOr<std::unique_ptr<SpoolFile>> made = OpenSpoolFile(path, /*create=*/true);
    absl::Status status = made.status();
    // An earlier attempt that failed may have left the file; it holds nothing synced.
    if (status.ok()) status = (*made)->Truncate(0);
    if (status.ok()) status = SyncDirectory(dir_);
    if (!status.ok()) {
      made = nullptr;
      RemoveFile(path).IgnoreError();
      return status;
    }
    file = Wrapped(std::move(*made));
    absl::MutexLock lock(&mu_);
    Segment& segment = segments_[first];
    segment.path = path;
    segment.file = file;
    return absl::OkStatus();
  }

  // Held for the spool's life; declared first, so that it is dropped last.
  const std::unique_ptr<FolderLock> lock_;
  const SpoolOptions options_;
  const std::string dir_;
  const std::string identity_;
  const uint32_t key_;
  const int64_t segment_limit_;
  // The first position this process appends: records below it were found at Open.
  const uint64_t first_appended_here_;
  // The newest segment file's length (past its records: room made ahead). The sync task's alone.
  int64_t newest_length_;

  // Lock order: delete_mu_ before mu_. take_mu_ is held alone.
  absl::Mutex delete_mu_;
  absl::Mutex take_mu_;
  bool taking_ ABSL_GUARDED_BY(take_mu_) = false;  // a Take has the turn
  mutable absl::Mutex mu_;
  // By first position; the last is the newest, appended to by the sync task alone.
  std::map<uint64_t, Segment> segments_ ABSL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Pending>> queue_ ABSL_GUARDED_BY(mu_);
  int64_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // The position of the next record the sync task takes.
  uint64_t next_position_ ABSL_GUARDED_BY(mu_);
  // One past the last synced record.
  uint64_t synced_next_ ABSL_GUARDED_BY(mu_);
  int64_t bytes_ ABSL_GUARDED_BY(mu_);
  uint64_t waiting_ ABSL_GUARDED_BY(mu_);
  PositionSet done_ ABSL_GUARDED_BY(mu_);
  // The first position of each synced batch (or segment found at Open) that may hold a record not
  // done, and when it was appended; bounded by NoteAppendedLocked.
  std::map<uint64_t, absl::Time> appended_ ABSL_GUARDED_BY(mu_);
  // The interrupted counts (from Open) and the ranges handed out by Take and not done or given
  // back, as the file `handed` keeps them.
  Spans interrupted_ ABSL_GUARDED_BY(mu_);
  Spans handed_ranges_ ABSL_GUARDED_BY(mu_);
  const std::unique_ptr<SpoolFile> handed_file_ ABSL_GUARDED_BY(mu_);
  // Records handed out and not done; records given back, to be handed out first.
  std::map<uint64_t, Location> handed_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, Location> returned_ ABSL_GUARDED_BY(mu_);
  // Where Take reads next, and the position the record there should carry (at least).
  uint64_t cursor_segment_ ABSL_GUARDED_BY(mu_);
  int64_t cursor_offset_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t cursor_expected_ ABSL_GUARDED_BY(mu_);
  // A Take is reading without the lock, or waiting for more records to gather; other Takes wait
  // for it.
  bool reading_ ABSL_GUARDED_BY(mu_) = false;
  bool gathering_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // The last read of a Take failed.
  bool read_failing_ ABSL_GUARDED_BY(mu_) = false;
  // Positions from here on were never written (see `reserved`); used by the sync task alone (and
  // the destructor, once the task has ended).
  uint64_t reserved_;
  // Null without shared_answers. Declared before the sync task, which uses it until it ends.
  std::unique_ptr<SharedAnswers> shared_answers_;
  std::thread sync_thread_;
};

}  // namespace

absl::StatusOr<uint64_t> Spool::Append(uint8_t kind, std::string_view payload) {
  absl::StatusOr<uint64_t> result;
  absl::Notification appended;
  AppendThen(kind, std::string(payload), [&](absl::StatusOr<uint64_t> position) {
    result = std::move(position);
    appended.Notify();
  });
  appended.WaitForNotification();
  return result;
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
  SegmentSpool::State state;
  RETURN_IF_ERROR(Recover(dir, found, RecordKey(identity), reserved, state, recovery_found));
  ASSIGN_OR_RETURN(state.handed_file, OpenHanded(dir, state.interrupted));
  auto spool = std::make_unique<SegmentSpool>(std::move(lock), std::move(options),
                                              std::move(identity), std::move(state));
  // Segments whose every record damage took are finished already.
  spool->DeleteFinished();
  return spool;
}

}  // namespace monitor::spool
