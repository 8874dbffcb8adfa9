#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "intake/agent_shares.h"
#include "intake/intake_setup.h"
#include "intake/planner.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

struct MemoryIntakeOptions : IntakeOptions {
  // Most reports one worker runs together on its connection, each statement still committing or
  // failing alone.
  size_t max_batch = 32;
  // Most values the statements of one worker's reports bind together (a report that binds more
  // runs alone): what a worker holds planned at once stays small whatever the reports hold.
  size_t max_batch_values = 2 * storage::kMaxBoundValues;
  // Most bytes that reports accepted and not yet written may hold (<= 0: no bound); a report
  // that would pass it is refused.
  int64_t max_pending_bytes = 0;
  // Batch mode, when positive: a worker writes up to this many of the reports waiting at that
  // moment in one transaction, the rows of each table in one statement, instead of a statement
  // per report (max_batch and max_batch_values then do not apply). A report is never held back
  // to fill a batch. A transaction the database refuses is split in halves, each written in its
  // own transaction, down to single reports, which are written as in per-report mode. With an
  // open limit, a worker takes up to a whole batch of what waits, and another worker is woken or
  // started only when more waits than the busy ones take, a batch each: what arrives while a
  // transaction runs goes into the next one together.
  size_t batch_size = 0;
  // A worker with nothing to do for this long ends.
  absl::Duration idle_worker_exit = absl::Seconds(30);
  // Starts a worker thread running `work`; throws std::system_error when no thread can be had,
  // as std::thread's constructor does.
  std::function<std::thread(std::function<void()> work)> start_thread =
      [](std::function<void()> work) { return std::thread(std::move(work)); };
};

// The in-memory intake: reports wait in a queue in memory and are written from it on the pool (or
// another statement runner). Workers are threads started on demand, at most as many as the pool's
// open limit: a worker takes up to max_batch of the tasks waiting at that moment, and another is
// woken or started only when more wait than the busy workers will take, max_batch each, once
// their statements are answered (with no open limit, a worker per waiting task, so nothing waits
// on the intake that the pool would have let run). Pending tasks wait in order of submission,
// each holding only its report (unknown fields dropped), and together no more bytes than
// max_pending_bytes: past it a report is refused with UNAVAILABLE, logged once per episode of
// refusals. A worker takes a connection and sends the statements of its tasks together (up to
// max_batch_values values; one task when the pool has no open limit), then logs each failed
// statement by the write-failure rule. A failure while planning or running a report (out of memory
// included) is that report's Error line. Thread-safe: Accept, Pending and WaitIdle may be called
// from any thread. The intake owns its workers and joins them on destruction.
class MemoryIntake final : public ReportIntake {
 public:
  // `runner` (the pool) must outlive the intake.
  explicit MemoryIntake(storage::StatementRunner& runner,
                        MemoryIntakeOptions options = MemoryIntakeOptions());
  // Drops tasks that have not started, lets running ones finish, and joins the workers.
  ~MemoryIntake();
  MemoryIntake(const MemoryIntake&) = delete;
  MemoryIntake& operator=(const MemoryIntake&) = delete;

  // Takes the report over and answers at once, on the caller's thread: OK when it will be written
  // (or its failure logged), UNAVAILABLE when the pending budget is spent or no writer can be
  // started, RESOURCE_EXHAUSTED when there is no memory to hold it. A refused report is dropped.
  // Past half the pending budget, an agent holding more than its share of it is refused
  // UNAVAILABLE (see AgentShares).
  using ReportIntake::Accept;
  void Accept(Report report, const Agent& agent, Answer answer) override;

  // Tasks submitted and not yet finished (waiting or running), and the bytes they hold.
  size_t Pending() const;
  int64_t PendingBytes() const;

  // Waits until no task is pending or `grace` has passed; returns the number still pending.
  size_t WaitIdle(absl::Duration grace);

 private:
  // Takes the report over: queued for a worker, or refused. `wake` is set when a waiting worker
  // is to be woken for it (work_.Signal), which the caller does once the call is answered.
  absl::Status Receive(Report report, const Agent& agent, bool& wake);
  // Queues `task`, charged to `agent`'s share, and makes sure a worker will run it (setting `wake`
  // as Receive does).
  absl::Status Enqueue(std::unique_ptr<WriteTask> task, const Agent& agent, bool& wake);
  void Work(int64_t id);
  // Writes `tasks` on one connection, each statement on its own, and logs their failures; returns
  // the bytes they held.
  int64_t WriteSeparately(const std::vector<std::unique_ptr<WriteTask>>& tasks);
  // Writes `tasks` in batch mode and logs their failures; returns the bytes they held.
  int64_t WriteBatch(const std::vector<std::unique_ptr<WriteTask>>& tasks);
  // Writes `reports` in one transaction, their rows joined, halving a refused one (see
  // HalvingParts); single reports are written as in per-report mode.
  void WriteTogether(const Planned& planned, absl::Span<const Planned::Range> reports,
                     Failed& failed);
  // The metrics of the tasks that WriteSeparately or WriteBatch finished (`planned`'s), `failed`
  // those with a failure logged; returns the bytes they held.
  int64_t Count(const Planned& planned, const Failed& failed);
  absl::Status StartWorker() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // With an open limit: a worker takes up to Share() of what waits, and another is woken only
  // when more waits than the busy ones take.
  bool Grouped() const;
  // The most tasks a worker takes at once: a batch in batch mode, max_batch otherwise.
  size_t Share() const;
  // Ends an episode of refusals, if one is under way; returns how many reports it refused.
  int64_t EndOverload() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  storage::StatementRunner& runner_;
  const MemoryIntakeOptions options_;
  const IntakeMetrics instruments_;  // options_.metrics, or its own
  const metrics::ServerMetrics& metrics_;
  // The agents' shares of max_pending_bytes: a task holds its charge until it is finished. Taken
  // under mu_.
  AgentShares shares_;

  // Taken before the runner's own lock (Enqueue reads the open limit), never after it.
  mutable absl::Mutex mu_;
  absl::CondVar work_;     // a task was queued, or the intake is stopping
  absl::CondVar changed_;  // nothing is pending any more, or a worker ended
  std::deque<std::unique_ptr<WriteTask>> queue_ ABSL_GUARDED_BY(mu_);
  size_t pending_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t pending_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Reports refused since the budget was last found spent; 0: not refusing.
  int64_t refused_ ABSL_GUARDED_BY(mu_) = 0;
  size_t idle_workers_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  int64_t next_worker_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::thread> workers_ ABSL_GUARDED_BY(mu_);
  // Workers that have ended, to be joined by the next Enqueue or the destructor.
  std::vector<std::thread> ended_ ABSL_GUARDED_BY(mu_);
};

}  // namespace monitor::intake
