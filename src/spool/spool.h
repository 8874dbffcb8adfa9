#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "spool/group_commit.h"
#include "spool/hand_out.h"
#include "spool/record.h"
#include "spool/recovery.h"
#include "spool/segment_set.h"
#include "spool/segment_writer.h"
#include "spool/spool_file.h"

namespace monitor::spool {

struct SpoolOptions {
  // The folder of the spool; made when missing. One process at a time uses a folder: Open
  // holds a lock on it for the spool's life.
  std::filesystem::path dir;
  // Most bytes the segment files may hold together; an append that would pass it is refused.
  int64_t max_bytes = int64_t{10} * 1024 * 1024 * 1024;
  // A segment file is closed and a new one begun once it holds this many bytes (or an eighth of
  // max_bytes, when that is less: done records stay in the open segment until it is closed).
  int64_t segment_bytes = int64_t{64} * 1024 * 1024;
  // How long a Take that finds less than a whole Take's worth (max_records records, or
  // max_bytes) of records appended by this process waits for more, counted from when the first of
  // them was appended (and no longer than the Take's own wait). One Take gathers at a time; the
  // others wait for the records after its. Zero: a Take hands out whatever is there.
  absl::Duration gather = absl::ZeroDuration();
  // What append times are read with (Record::appended, OldestWaitingAppended, gather).
  const Clock* clock = &Clock::Real();
  // For tests: wraps each segment file after Open reads it and when it is made, to put a fault of
  // the file system in. Empty: the files as they are.
  WrapFile wrap_file;
};

// What a Take hands out, and what it found besides: runs of bytes that verified at Open and no
// longer do (the file changed under the spool; their records are lost and skipped, as damage
// found at Open is), and `read`, set when reading the segment files began to fail (the error) or
// works again after that (OK). A Take whose read fails hands out what it read before, or, when
// that is nothing, waits out its wait (or Close) first.
struct Taken {
  std::vector<Record> records;
  std::vector<Recovery::Damage> damaged;
  std::optional<absl::Status> read;
};

// A durable queue of records in segment files, each with a checksum. An append is answered once
// its record is on stable storage; appends arriving together share one write and one sync.
// Take hands records out in order; Done lets them go. Thread-safe.
class Spool {
 public:
  // Opens (or makes) the spool in options.dir: locks the folder, reads the identity (made, and
  // synced, on first use: when the folder holds no segment file), checks every record, cuts a
  // torn tail and skips damaged runs, reporting both in `recovery`. Fails when the folder
  // cannot be used at all (not writable, not a folder); with FailedPrecondition, "spool folder
  // <dir> is in use by process <id>", having touched nothing, when another process (or another
  // Spool of this one) has it open; with DataLoss, naming the folder, when it holds segment files
  // but no identity, or an identity that is not one.
  static absl::StatusOr<std::unique_ptr<Spool>> Open(SpoolOptions options, Recovery* recovery);

  // Stops the sync task once it has written and answered what was queued; what was appended
  // stays on disk for the next Open.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The spool's identity: 32 lower-case hexadecimal digits, random, made when the folder was
  // first used and the same at every later Open.
  const std::string& identity() const { return identity_; }

  // Appends a record; `done` gets its position once the record is on stable storage, or
  // UNAVAILABLE (the record is not in the spool) when max_bytes would be passed, the disk is
  // full, or writing or syncing fails; exactly once, without the spool's lock, or at once on
  // this thread when the record is refused before it is queued. Groups are answered in order:
  // answers of one outcome may overlap, a failed group's and the first success after one come
  // after every answer before them has returned. Answers come from the sync task and from
  // threads in HelpAnswer. `done` should be quick. A record queued before the spool is destroyed
  // is still written and answered.
  void AppendThen(uint8_t kind, std::string payload, Appended done);

  // Gives, on this thread, a few answers of synced groups (none when none waits): a thread that
  // has just appended lends its time before it goes idle. Call holding nothing that the answers
  // take; never from within one.
  void HelpAnswer() { answers_.Help(); }

  // Hands out, in order, up to `max_records` records that were never handed out and are not
  // done, whose payloads hold at most `max_bytes` together (a Take stops before a record that
  // would pass it, but a first record is handed out alone whatever its size; max_bytes <= 0: no
  // bound); waits up to `wait` when none is there. No records after `wait`, or once Close was
  // called. No done position lies between the first and the last record of one Take. A record
  // whose `interrupted` is 2 or more is handed out alone.
  Taken Take(size_t max_records, int64_t max_bytes, absl::Duration wait);

  // The records first..last, handed out by Take, are read and their write is under way: a process
  // that ends from now on while they are handed out does not count against them, so that only
  // ends while a record is being read and prepared raise `interrupted`.
  void Prepared(uint64_t first, uint64_t last);

  // Gives records handed out by Take and not done back, to be handed out again (in order,
  // before any later record).
  void Return(uint64_t first, uint64_t last);

  // Marks the positions first..last done: their rows are committed (or their failure logged).
  // Called at start for the ranges the database says are committed, before the first Take, so
  // that those records are never handed out. Segment files whose records are all done are
  // deleted.
  void Done(uint64_t first, uint64_t last);

  // The smallest position still held in a segment file (done or not), or when the spool is
  // empty the first position its newest segment file may hold; no later append gets a smaller
  // position. Ranges ending below it are gone from the spool.
  uint64_t OldestHeld() const;

  // Records held and not done, and the bytes of the segment files.
  uint64_t Waiting() const;
  int64_t Bytes() const;

  // When the oldest record held and not done was appended; nullopt when none is. For a record
  // found at Open: the modification time of its segment file. Kept per synced group.
  std::optional<absl::Time> OldestWaitingAppended() const;

  // Wakes every Take and makes later ones return at once; appends go on working.
  void Close();

 private:
  Spool(std::unique_ptr<FolderLock> lock, SpoolOptions options, std::string identity,
        RecoveredState state);
  std::vector<Record> TakeNoting(size_t max_records, int64_t max_bytes, absl::Duration wait,
                                 Taken& taken);
  absl::Time GatheredLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DeleteFinished();
  void SyncLoop();

  // Held for the spool's life; declared first, so that it is dropped last.
  const std::unique_ptr<FolderLock> lock_;
  const SpoolOptions options_;
  const std::string dir_;
  const std::string identity_;
  const uint32_t key_;
  // The first position this process appends: records below it were found at Open.
  const uint64_t first_appended_here_;
  // The sync task's alone (and the destructor's, once the task has ended).
  SegmentWriter writer_;

  // Lock order: delete_mu_ before mu_. take_mu_ is held alone.
  absl::Mutex delete_mu_;
  absl::Mutex take_mu_;
  bool taking_ ABSL_GUARDED_BY(take_mu_) = false;  // a Take has the turn
  mutable absl::Mutex mu_;
  SegmentSet set_ ABSL_GUARDED_BY(mu_);
  HandOut hand_out_ ABSL_GUARDED_BY(mu_);
  AppendQueue queue_ ABSL_GUARDED_BY(mu_);
  // A Take is reading without the lock, or waiting for more records to gather; other Takes wait
  // for it.
  bool reading_ ABSL_GUARDED_BY(mu_) = false;
  bool gathering_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool read_failing_ ABSL_GUARDED_BY(mu_) = false;  // the last read of a Take failed
  // Declared before the sync task, which uses them until it ends.
  GroupAnswers answers_;
  std::thread sync_thread_;
};

}  // namespace monitor::spool
