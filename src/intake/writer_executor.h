#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"
#include "intake/report_intake.h"
#include "intake/writers.h"
#include "metrics/server_metrics.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

struct Planned;  // write_together.h

// One accepted report and its writer. The task owns the report; it is planned (turned into
// statements) once, when its writer starts, and destroyed when its statements are done.
class WriteTask {
 public:
  virtual ~WriteTask() = default;
  // Appends the report's statements, which borrow from the report.
  virtual void Plan(const WriterContext& context, std::vector<storage::Statement>* out) const = 0;
  // How many values the report's statements bind, known without planning them.
  virtual size_t ValueCount() const = 0;
  // The bytes the task holds: the same for the whole of its life, so it need not be kept.
  virtual int64_t Bytes() const = 0;
  // The whole report, for the write-failure line.
  virtual const google::protobuf::Message& report() const = 0;
  // The counters of the report's kind.
  virtual const metrics::ReportInstruments& instruments() const = 0;

  // When the report was accepted, for the time from the answer to the commit; kUnknownTime for a
  // report an earlier process accepted.
  static constexpr std::chrono::steady_clock::time_point kUnknownTime =
      std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
};

// The writer task of a report of one of the six kinds.
template <typename Report>
class ReportWriteTask final : public WriteTask {
 public:
  explicit ReportWriteTask(Report report) : report_(std::move(report)) {}
  void Plan(const WriterContext& context, std::vector<storage::Statement>* out) const override {
    BuildStatements(report_, context, out);
  }
  size_t ValueCount() const override { return BoundValueCount(report_); }
  int64_t Bytes() const override {
    return static_cast<int64_t>(report_.SpaceUsedLong() + sizeof(*this) - sizeof(Report));
  }
  const google::protobuf::Message& report() const override { return report_; }
  const metrics::ReportInstruments& instruments() const override {
    static const metrics::ReportInstruments& kind =
        metrics::ReportMetrics(Report::descriptor()->name());
    return kind;
  }

 private:
  const Report report_;
};

struct WriterExecutorOptions {
  WriterContext context;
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

// The intake of the server: runs writer tasks on the pool (or another statement runner). Workers
// are threads started on demand; as many run at once as the pool's open limit lets statements run
// (with no open limit, a worker per waiting task, so nothing waits on the executor that the pool
// would have let run). Pending tasks wait in order of submission, each holding only its report
// (unknown fields dropped), and together no more bytes than max_pending_bytes: past it a report
// is refused with UNAVAILABLE, logged once per episode of refusals. A worker takes a connection
// and sends the statements of the tasks waiting at that moment together (up to max_batch tasks
// and max_batch_values values; one task when the pool has no open limit; a fair share when
// several workers run), then logs each failed statement by the write-failure rule. A failure
// while planning or running a report (out of memory included) is that report's Error line.
// Thread-safe: Accept, Submit, Pending and WaitIdle may be called from any thread. The executor
// owns its workers and joins them on destruction.
class WriterExecutor final : public ReportIntake {
 public:
  // `runner` (the pool) must outlive the executor.
  explicit WriterExecutor(storage::StatementRunner& runner,
                          WriterExecutorOptions options = WriterExecutorOptions());
  // Drops tasks that have not started, lets running ones finish, and joins the workers.
  ~WriterExecutor();
  WriterExecutor(const WriterExecutor&) = delete;
  WriterExecutor& operator=(const WriterExecutor&) = delete;

  // Takes the report over and returns at once: OK when it will be written (or its failure
  // logged), UNAVAILABLE when the pending budget is spent or no writer can be started,
  // RESOURCE_EXHAUSTED when there is no memory to hold it. A refused report is dropped.
  template <typename Report>
  requires std::derived_from<Report, google::protobuf::Message> absl::Status Submit(Report report);

  absl::Status Accept(service::SystemInfoMonitor report) override;
  absl::Status Accept(service::AlarmInfoMonitor report) override;
  absl::Status Accept(service::BasisCurrentMonitor report) override;
  absl::Status Accept(service::MemoryCurrentMonitor report) override;
  absl::Status Accept(service::DiskCurrentMonitor report) override;
  absl::Status Accept(service::NetworkCurrentMonitor report) override;

  // Tasks submitted and not yet finished (waiting or running), and the bytes they hold.
  size_t Pending() const;
  int64_t PendingBytes() const;

  // Waits until no task is pending or `grace` has passed; returns the number still pending.
  size_t WaitIdle(absl::Duration grace);

 private:
  // Queues `task` and makes sure a worker will run it.
  absl::Status Enqueue(std::unique_ptr<WriteTask> task);
  void Work(int64_t id);
  // Runs `tasks` on one connection, each statement on its own, and logs their failures; returns
  // the bytes they held.
  int64_t Run(const std::vector<std::unique_ptr<WriteTask>>& tasks);
  // Runs `tasks` in batch mode and logs their failures; returns the bytes they held.
  int64_t RunTogether(const std::vector<std::unique_ptr<WriteTask>>& tasks);
  // The metrics of the tasks that Run or RunTogether finished (`planned`'s), `failed` those with
  // a failure logged; returns the bytes they held.
  static int64_t Count(const Planned& planned, const absl::flat_hash_set<const WriteTask*>& failed);
  absl::Status StartWorker() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Batch mode with an open limit: a worker takes a whole batch of what waits, and another is
  // woken only when more waits than the busy ones take.
  bool Grouped() const;
  // Ends an episode of refusals, if one is under way; returns how many reports it refused.
  int64_t EndOverload() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  storage::StatementRunner& runner_;
  const WriterExecutorOptions options_;

  // Taken before the runner's own lock (Enqueue reads the open limit), never after it.
  mutable absl::Mutex mu_;
  absl::CondVar work_;     // a task was queued, or the executor is stopping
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

template <typename Report>
requires std::derived_from<Report, google::protobuf::Message> absl::Status WriterExecutor::Submit(
    Report report) {
  // What an agent sent beyond the schema is never written: it must not hold memory while the
  // report waits.
  DropUnknownFields(report);
  std::unique_ptr<WriteTask> task;
  try {
    task = std::make_unique<ReportWriteTask<Report>>(std::move(report));
  } catch (const std::bad_alloc&) {
    return absl::ResourceExhaustedError("server out of memory: the report cannot be held");
  }
  return Enqueue(std::move(task));
}

}  // namespace monitor::intake
