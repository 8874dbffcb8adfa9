#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::spool {

class SpoolFile;

// One record as read back.
struct Record {
  // Its place in the spool: 1 for the first record ever appended, then one more for each record,
  // never reused, also when Open cuts the record off (a damaged record leaves a gap; so does a
  // restart after the process died, which goes on above every position it may have used).
  uint64_t position = 0;
  uint8_t kind = 0;
  std::string payload;
  // How many earlier processes ended (died or stopped) while this record was handed out by Take
  // and not yet Done or Returned: a record that keeps ending the process that writes it shows
  // here, and one at 2 or more is handed out alone.
  uint32_t interrupted = 0;
  // When it was appended (the time its group was synced), for a record this process appended;
  // nullopt for one found at Open.
  std::optional<absl::Time> appended;
};

// What Open found, for the caller to log: the spool itself logs nothing.
struct Recovery {
  uint64_t records = 0;  // whole records found
  int64_t bytes = 0;     // bytes the segment files hold after recovery
  // The newest segment's tail past its last whole record, cut off: most likely a write the
  // process did not finish (never synced, so never acknowledged); should it have been damage to
  // synced records, their positions are still never given again.
  std::string torn_segment;  // file name; empty when nothing was cut
  int64_t torn_bytes = 0;
  // Runs of bytes elsewhere that are no whole record (a checksum that does not match): skipped,
  // and the records after them read on. Also a tail cut off in which a record of this spool
  // verifies after the bad bytes (at a position that cannot follow): no plain tear.
  struct Damage {
    std::string segment;  // file name
    int64_t offset = 0;   // where the run begins in the file
    int64_t bytes = 0;    // how long it is
  };
  std::vector<Damage> damaged;
};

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
  // them was appended (and no longer than the Take's own wait): one transaction for the reports
  // of a few milliseconds, not one for each group synced. One Take gathers at a time; the others
  // wait for the records after its. Zero: a Take hands out whatever is there.
  absl::Duration gather = absl::ZeroDuration();
  // Called for a run of bytes that verified at Open and no longer does when a Take reads it (the
  // file changed under the spool): the records in it are lost and skipped, as damage found at
  // Open is. Called on the thread of that Take, without the spool's lock; may be empty.
  std::function<void(const Recovery::Damage&)> damaged_later;
  // Called with the error when a Take cannot read a segment file (an I/O error), and with OK when
  // a Take reads again after that: once when reading begins to fail, once when it works again.
  // A Take whose read fails hands out what it read before, or, when that is nothing, waits out
  // its wait (or Close) first, so that readers do not spin on an error that lasts. Called on the
  // thread of that Take, without the spool's lock; may be empty.
  std::function<void(const absl::Status&)> read_status;
  // A synced group's records are answered by whichever threads come by (see SharedAnswers):
  // those that call HelpAnswer, and the sync task for what is left once it has nothing to write;
  // meanwhile the sync task writes and syncs the next groups. False: the sync task answers every
  // record itself, one group after the other, in the order of appending.
  bool shared_answers = false;
  // For tests: wraps each segment file after Open reads it and when it is made, to put a fault of
  // the file system in. Empty: the files as they are.
  std::function<std::shared_ptr<SpoolFile>(std::shared_ptr<SpoolFile>)> wrap_file;
};

// A durable queue of records in segment files, each record with a checksum. Append returns once
// the record is on stable storage; appends arriving together share one sync (group commit).
// Records are handed out in order by Take, and leave the spool once marked Done (a segment file
// is deleted when every record in it is done).
// Thread-safe: every member may be called from any thread at once.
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

  // Stops the sync task; what was appended stays on disk for the next Open.
  virtual ~Spool() = default;

  // The spool's identity: 32 lower-case hexadecimal digits, random, made when the folder was
  // first used and the same at every later Open.
  virtual const std::string& identity() const = 0;

  // Appends a record and returns its position once the record is on stable storage (AppendThen,
  // waiting for the outcome). UNAVAILABLE (and the record is not in the spool) when max_bytes
  // would be passed, the disk is full, or writing or syncing fails; the message says which.
  absl::StatusOr<uint64_t> Append(uint8_t kind, std::string_view payload);

  // Append without waiting for the sync: `done` gets what Append would return, exactly once:
  // once the record's group is on stable storage (or its write failed), without the spool's
  // lock; or at once, on the caller's thread, when the record is refused before it is queued.
  // Groups are answered in order: a group's first `done` is called once every `done` of the group
  // before has returned, or, with shared_answers, once they have all been called, when both groups
  // succeeded (a failed group, and the first success after one, wait for every `done` before them
  // to return). Without shared_answers the sync task calls them in the order of appending; with
  // them, they are called on the sync task and on threads in HelpAnswer, several at once and in no
  // set order. `done` should be quick: later answers wait for it. A record queued before the spool
  // is destroyed is still written and `done` called.
  using Appended = std::function<void(absl::StatusOr<uint64_t> position)>;
  virtual void AppendThen(uint8_t kind, std::string payload, Appended done) = 0;

  // Hands out, in order, up to `max_records` records that were never handed out and are not
  // done, whose payloads hold at most `max_bytes` together (a Take stops before a record that
  // would pass it, but a first record is handed out alone whatever its size; max_bytes <= 0: no
  // bound); waits up to `wait` when none is there. Empty after `wait`, or once Close was called.
  // No done position lies between the first and the last record of one Take: the records of a
  // Take are covered exactly by the range [first position, last position]. A record whose
  // `interrupted` is 2 or more is handed out alone: a Take stops before it, and the next one
  // hands it out as its only record.
  virtual std::vector<Record> Take(size_t max_records, int64_t max_bytes, absl::Duration wait) = 0;

  // The records first..last, handed out by Take, are read and their write is under way: a process
  // that ends from now on while they are handed out does not count against them (it was not
  // reading them), so that only ends while a record is being read and prepared raise
  // `interrupted`, not a wait for the database.
  virtual void Prepared(uint64_t first, uint64_t last) = 0;

  // Gives records handed out by Take and not done back, to be handed out again (in order,
  // before any later record): their write is to be tried again.
  virtual void Return(uint64_t first, uint64_t last) = 0;

  // Marks the positions first..last done: their rows are committed (or their failure logged).
  // Called at start for the ranges the database says are committed, before the first Take, so
  // that those records are never handed out. Segment files whose records are all done are
  // deleted.
  virtual void Done(uint64_t first, uint64_t last) = 0;

  // The smallest position still held in a segment file (done or not), or when the spool is
  // empty the first position its newest segment file may hold; no later append gets a smaller
  // position. Ranges ending below it are gone from the spool.
  virtual uint64_t OldestHeld() const = 0;

  // Records held and not done, and the bytes of the segment files.
  virtual uint64_t Waiting() const = 0;
  virtual int64_t Bytes() const = 0;

  // When the oldest record held and not done was appended; nullopt when none is. For a record
  // found at Open: the modification time of its segment file (when the newest record in it was
  // written, so the record may be older). Kept per synced batch, not per record.
  virtual std::optional<absl::Time> OldestWaitingAppended() const = 0;

  // With shared_answers: calls, on this thread, up to a few `done`s of a synced group that waits
  // for its answers (none when no group waits). A thread that has just appended and is about to
  // go idle lends its time, so that answers come from threads that are awake already. Call
  // holding nothing that the `done`s take; never from within a `done`.
  virtual void HelpAnswer() = 0;

  // Wakes every Take and makes later ones return at once; appends go on working.
  virtual void Close() = 0;
};

}  // namespace monitor::spool
