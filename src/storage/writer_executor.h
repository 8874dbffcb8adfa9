#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"
#include "metrics/server_metrics.h"
#include "storage/pool.h"
#include "storage/statement.h"
#include "storage/writers.h"

namespace monitor::storage {

// One accepted report and its writer. The task owns the report; it is planned (turned into
// statements) once, when its writer starts, and destroyed when its statements are done.
class WriteTask {
 public:
  virtual ~WriteTask() = default;
  // Appends the report's statements, which borrow from the report.
  virtual void Plan(const WriterContext& context, std::vector<Statement>* out) const = 0;
  // The whole report, for the write-failure line.
  virtual const google::protobuf::Message& report() const = 0;
  // The counters of the report's kind.
  virtual const metrics::ReportInstruments& instruments() const = 0;

  // Set by Submit, for the metrics: when the report was accepted, and its encoded size.
  std::chrono::steady_clock::time_point accepted_at;
  size_t bytes = 0;
};

// The writer task of a report of one of the six kinds.
template <typename Report>
class ReportWriteTask final : public WriteTask {
 public:
  explicit ReportWriteTask(Report report) : report_(std::move(report)) {}
  void Plan(const WriterContext& context, std::vector<Statement>* out) const override {
    BuildStatements(report_, context, out);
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
  // A worker with nothing to do for this long ends.
  absl::Duration idle_worker_exit = absl::Seconds(30);
};

// Runs writer tasks on the pool. Workers are threads started on demand; as many run at once as
// the pool's open limit lets statements run (with no open limit, a worker per waiting task, so
// nothing waits on the executor that the pool would have let run). Pending tasks wait in order of
// submission, each holding only its report. A worker takes a connection and sends the statements
// of the tasks waiting at that moment together (up to max_batch tasks; one task when the pool
// has no open limit; a fair share when several workers run), then logs each failed statement by
// the write-failure rule.
// Thread-safe: Submit, Pending and WaitIdle may be called from any thread. The executor owns its
// workers and joins them on destruction.
class WriterExecutor final {
 public:
  // `pool` must outlive the executor.
  explicit WriterExecutor(Pool& pool, WriterExecutorOptions options = WriterExecutorOptions());
  // Drops tasks that have not started, lets running ones finish, and joins the workers.
  ~WriterExecutor();
  WriterExecutor(const WriterExecutor&) = delete;
  WriterExecutor& operator=(const WriterExecutor&) = delete;

  // Takes the task over and returns at once.
  void Submit(std::unique_ptr<WriteTask> task);
  template <typename Report>
  requires std::derived_from<Report, google::protobuf::Message>
  void Submit(Report report) {
    std::unique_ptr<WriteTask> task = std::make_unique<ReportWriteTask<Report>>(std::move(report));
    Submit(std::move(task));
  }

  // Tasks submitted and not yet finished (waiting or running).
  size_t Pending() const;

  // Waits until no task is pending or `grace` has passed; returns the number still pending.
  size_t WaitIdle(absl::Duration grace);

 private:
  void Work(int64_t id);
  // Runs `tasks` on one connection and logs their failures.
  void Run(std::vector<std::unique_ptr<WriteTask>>& tasks);
  // The metrics of tasks that Run finished; `failed` holds those with a failed statement.
  static void Count(const std::vector<std::unique_ptr<WriteTask>>& tasks,
                    const std::vector<const WriteTask*>& failed);
  void StartWorker() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Pool& pool_;
  const WriterExecutorOptions options_;

  // Taken before the pool's own lock (Submit reads the pool's open limit), never after it.
  mutable absl::Mutex mu_;
  absl::CondVar work_;     // a task was queued, or the executor is stopping
  absl::CondVar changed_;  // nothing is pending any more, or a worker ended
  std::deque<std::unique_ptr<WriteTask>> queue_ ABSL_GUARDED_BY(mu_);
  size_t pending_ ABSL_GUARDED_BY(mu_) = 0;
  size_t idle_workers_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  int64_t next_worker_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::thread> workers_ ABSL_GUARDED_BY(mu_);
  // Workers that have ended, to be joined by the next Submit or the destructor.
  std::vector<std::thread> ended_ ABSL_GUARDED_BY(mu_);
};

}  // namespace monitor::storage
