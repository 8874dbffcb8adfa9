#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "intake/agent_shares.h"
#include "intake/intake_setup.h"
#include "intake/memory_budget.h"
#include "intake/planner.h"
#include "intake/report_intake.h"
#include "spool/spool.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

struct SpooledIntakeOptions : IntakeOptions {
  // Most records a writer takes from the spool and writes in one transaction.
  size_t batch_size = 1000;
  // How long a writer that finds fewer waits for more (see spool::SpoolOptions::gather): the
  // reports of a few milliseconds go into one transaction, so that at a steady rate the database
  // commits (and syncs its log, on the disk the spool syncs to) a few hundred times a second at
  // most, not once for each group of calls.
  absl::Duration gather = absl::Milliseconds(10);
  // Writer threads; 0: the runner's open limit, or 16 when it has none.
  int writers = 0;
  // What the intake reads the time with (an outage's length, the cleanup round) and pauses on
  // between tries; tests substitute a fake. The ages of records are read against the spool's own
  // clock, the real one.
  const PausingClock* clock = &PausingClock::Real();
  // While the database is unavailable, a writer tries again after first_retry, doubling up to
  // last_retry.
  absl::Duration first_retry = absl::Milliseconds(100);
  absl::Duration last_retry = absl::Seconds(5);
  // How often the position rows of ranges gone from the spool are deleted.
  absl::Duration position_cleanup = absl::Seconds(10);
  // Most bytes of reports the writers hold decoded at once (max-pending-bytes); <= 0: no bound.
  // A record counts as kDecodedPerWireByte times its size until it is written, so that what a
  // hostile report decodes to (a list of empty entries: two bytes each in the spool, a hundred in
  // memory) is within the bound before it is decoded; a record larger than the bound allows is
  // decoded alone.
  int64_t max_decoded_bytes = 0;
};

// The intake with a durable spool between the answer and the rows. A report is answered "ok" only
// once it is in the spool on stable storage; writers take the records in order, in batches, and
// store each batch in one transaction together with a row of monitor_spool_position naming the
// spool and the range of positions it covers, so that a range's rows and its position row commit
// or vanish together. After a crash the spool hands out again what is not done, and the ranges the
// database holds rows for are done: nothing is stored twice, nothing skipped. The table refuses
// overlapping ranges of one spool, so a transaction an earlier process left running in the
// database and this one's write of the same records cannot both commit; the writer that loses
// marks the other's range done and writes the rest. While the database
// is unavailable the records stay and writes are retried with backoff; a transaction whose outcome
// is unknown is settled by looking for its position row before anything is sent again. A refused
// batch is split in halves down to single reports, which follow the write-failure rule exactly as
// without a spool. Stopping does not wait for the database: what is not done stays for the next
// start.
// Thread-safe: Accept, Stop, Waiting and WaitIdle may be called from any thread. The intake owns
// its writer threads and joins them on destruction. Its code is in four files: spooled_intake.cc
// (start, recovery, the writers' loop and outages, stopping), spooled_intake_append.cc (Accept
// and its answers), spooled_intake_write.cc (a Take written) and spooled_intake_settle.cc (a
// transaction settled, the ranges marked done).
class SpooledIntake final : public ReportIntake {
 public:
  // Opens the spool (logging what its recovery found: one Info line for a torn tail cut, one
  // Error line per damaged run) and starts the writers. The first of them reads the ranges the
  // database holds for this spool, marks them done and deletes the rows no longer needed, waiting
  // out an outage; no writer takes a record before. Fails only when the spool's folder cannot be
  // used (another process holds it, its identity is missing beside segment files, it is not
  // writable). `runner` must outlive the intake.
  static absl::StatusOr<std::unique_ptr<SpooledIntake>> Start(storage::StatementRunner& runner,
                                                              spool::SpoolOptions spool_options,
                                                              SpooledIntakeOptions options = {});
  // Stops, then joins the writers (a transaction in flight ends first).
  ~SpooledIntake();
  SpooledIntake(const SpooledIntake&) = delete;
  SpooledIntake& operator=(const SpooledIntake&) = delete;

  // Appends the report to the spool and answers once it is on stable storage: from the spool's
  // sync task, right after the sync its group shares with the calls that came with it, so that
  // no thread waits for the disk per call and the callers' threads are not held. Answers with the
  // spool's refusal (UNAVAILABLE when it is full or cannot be written). Past kMaxQueuedAppends
  // reports waiting for their sync, or kMaxQueuedBytes of them, a report is refused with
  // UNAVAILABLE at once. Past half of either, or of the spool's max-bytes, an agent holding more
  // than its share of it is refused UNAVAILABLE (see AgentShares); what an agent holds in the
  // spool is what it appended, taken off in proportion as the records waiting in it are done.
  using ReportIntake::Accept;
  void Accept(Report report, const Agent& agent, Answer answer) override;

  // The most reports that may wait for their sync at once.
  static constexpr size_t kMaxQueuedAppends = 16384;
  static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
  // What one byte of a record may take once decoded, at most (see max_decoded_bytes).
  static constexpr int64_t kDecodedPerWireByte = 64;
  // A record this large holds nothing an agent sends in the normal course (a report of a hundred
  // disks is some ten kilobytes); after one, free memory is handed back to the system.
  static constexpr size_t kLargeRecord = size_t{1} << 20;

  // Stops the writers without waiting for them or for the database: they send nothing more.
  // Returns the records that stay in the spool for the next start.
  uint64_t Stop();

  // Records in the spool that are not done, and the bytes its files hold.
  uint64_t Waiting() const;
  int64_t Bytes() const { return spool_->Bytes(); }
  // Whether the writers are waiting out an unavailable database.
  bool Unavailable() const;
  // Whether the spool's segment files cannot be read (an I/O error): the reports in them wait,
  // and each writer tries again once a second. One Error line says so when it begins, one Info
  // line when they can be read again.
  bool Unreadable() const;
  // How long the oldest record not done has been in the spool; 0 when none is.
  double OldestAgeSeconds() const;

  // Waits until every record is done or `grace` has passed; returns Waiting().
  uint64_t WaitIdle(absl::Duration grace);

  const std::string& identity() const { return spool_->identity(); }

 private:
  // Positions first..last of this spool.
  struct Range {
    uint64_t first;
    uint64_t last;
  };
  // How a transaction ended: kConflict, its position row overlaps a range another transaction
  // committed (its records were written by an earlier process, or by this one before an outcome
  // that was not known).
  enum class Settled { kCommitted, kRefused, kConflict, kStopped };

  SpooledIntake(storage::StatementRunner& runner, std::unique_ptr<spool::Spool> spool,
                std::string dir, int64_t max_spool_bytes, SpooledIntakeOptions options);

  // Logs what a Take found besides its records (damage since the spool was opened, the segment
  // files unreadable or readable again) and notes whether they can be read.
  void Noted(const spool::Taken& taken);

  // Counts the outcome of an append (logging the start and end of refusals) and returns it as
  // the answer.
  absl::Status Appended(const absl::StatusOr<uint64_t>& position);

  void Work(int index);
  // Marks done the ranges the database holds, says what the last run left waiting, then deletes
  // the rows of ranges gone from the spool; false when stopped first.
  bool Recover();
  void DeleteGone();
  // Writes the records of one Take, and marks them done. After a conflict, or when there is no
  // memory to decode a record (the Take is given back to the spool, to be read again), backs off
  // for `*backoff` (doubled for the next one; a write without either resets it).
  void Write(std::vector<spool::Record> records, absl::Duration* backoff);
  // Write, once the decoded records' share of the budget is held.
  void WriteHeld(std::vector<spool::Record> records, const Range& taken, absl::Duration* backoff);
  // The parts of a Take as the halving writer hands them out. Joined: the part in one transaction,
  // its position row first (so that a conflict with a transaction still running is met before
  // any row is written), then its rows joined; kRefused when it cannot be joined or the database
  // refuses it. Each: one report (or none: records that could not be read) in one transaction
  // with its position row, each statement under a savepoint, so that each fails alone as without
  // a spool and the position row commits with whatever was stored; a refusal here is the
  // position row's, or the database's own trouble, and the records wait.
  Settled WriteJoined(const Planned& planned, absl::Span<const Planned::Range> part,
                      const Range& range);
  Settled WriteUnderSavepoints(const Planned& planned, absl::Span<const Planned::Range> part,
                               const Range& range, Failed& failed);
  // After a conflict on the records first..last of a Take: marks done the ranges committed among
  // them and gives the rest back to be written again; false when stopped while backing off.
  bool ResolveConflict(const Range& taken, absl::Duration* wait);
  // Marks done the committed ranges of this spool that end at or after `from` (and start at or
  // before `to`); how many positions they cover.
  absl::StatusOr<uint64_t> MarkCommitted(uint64_t from, uint64_t to);
  // Runs `attempt`, a transaction that stores `range`'s position row, until the database settles
  // it. While the database is unavailable (or, with `refusal_waits`, refuses it) waits and tries
  // again; after an unknown outcome, looks for the position row before sending anything again.
  // kConflict: the database holds a position row that overlaps
  // `range` (see ResolveConflict).
  Settled Settle(const Range& range, const std::function<storage::TransactionResult()>& attempt,
                 bool refusal_waits);
  // Whether the position row of exactly `range` is committed.
  absl::StatusOr<bool> PositionCommitted(const Range& range);
  // Sleeps for `*wait` (doubled afterwards, up to last_retry) unless stopped; false if stopped.
  bool Pause(absl::Duration* wait);
  bool stopping() const;

  // Episodes of unavailability: the first failure logs the Error line, the next success the Info.
  // An attempt notes, as it begins, how many outages have ended (a failure of an attempt that began
  // before the last outage ended is that outage's, and opens no new one) and the time: an outage is
  // counted from the beginning of the first attempt that failed.
  struct Attempt {
    uint64_t outages_ended;
    absl::Time began;
  };
  Attempt BeginAttempt() const;
  void Unavailable(const absl::Status& error, const Attempt& attempt);
  void Available();

  storage::StatementRunner& runner_;
  const std::unique_ptr<spool::Spool> spool_;
  const std::string dir_;          // the spool's folder, as the log names it
  const int64_t max_spool_bytes_;  // the spool's max-bytes
  // Set while the spool's segment files cannot be read (see Noted).
  std::atomic<bool> unreadable_{false};
  const SpooledIntakeOptions options_;
  const IntakeMetrics instruments_;  // options_.metrics, or its own
  const metrics::ServerMetrics& metrics_;
  // The decoded reports the writers hold, and the payload bytes one Take may hand a writer.
  MemoryBudget decoded_;
  const int64_t take_bytes_;
  // What the spool held when it was opened, before this process appended anything: the records
  // the last run left (some perhaps stored already, which Recover finds) and its files' bytes.
  const uint64_t held_at_open_;
  const int64_t bytes_at_open_;

  mutable absl::Mutex mu_;
  absl::CondVar changed_;  // stopping, or the committed ranges were read
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool recovered_ ABSL_GUARDED_BY(mu_) = false;
  // Reports appended since start, and the calls refused in the current episode of refusals;
  // refusing_ is set while refused_ is not 0, so that answers outside an episode take no lock.
  std::atomic<uint64_t> appended_{0};
  int64_t refused_ ABSL_GUARDED_BY(mu_) = 0;
  std::atomic<bool> refusing_{false};
  // The current outage: when it began and appended_ then.
  bool unavailable_ ABSL_GUARDED_BY(mu_) = false;
  absl::Time unavailable_since_ ABSL_GUARDED_BY(mu_);
  uint64_t appended_before_ ABSL_GUARDED_BY(mu_) = 0;
  // Outages that ended since start.
  uint64_t outages_ended_ ABSL_GUARDED_BY(mu_) = 0;

  // Accept's reports waiting for their sync, and their bytes: counted up by Accept under
  // appends_mu_ (so that two calls cannot both take the last room), counted down by the answers
  // without it. Once ending_ is set, Accept refuses and the destructor waits for these to be
  // answered.
  absl::Mutex appends_mu_;
  std::atomic<size_t> appending_{0};
  std::atomic<size_t> appending_bytes_{0};
  bool ending_ ABSL_GUARDED_BY(appends_mu_) = false;
  // The agents' shares of what waits for its sync (kMaxQueuedBytes) and of the spool's max-bytes.
  AgentShares queued_shares_;
  AgentShares spool_shares_;

  std::vector<std::thread> writers_;  // started by Start, joined by the destructor
};

}  // namespace monitor::intake
