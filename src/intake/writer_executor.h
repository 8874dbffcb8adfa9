#pragma once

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
#include "intake/report_intake.h"
#include "intake/writers.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

// One accepted report and its writer. The task owns the report; it is planned (turned into
// statements) once, when its writer starts, and destroyed when its statements are done.
class WriteTask {
 public:
  virtual ~WriteTask() = default;
  // Appends the report's statements, which borrow from the report.
  virtual void Plan(const WriterContext& context, std::vector<storage::Statement>* out) const = 0;
  // The whole report, for the write-failure line.
  virtual const google::protobuf::Message& report() const = 0;
};

// The writer task of a report of one of the six kinds.
template <typename Report>
class ReportWriteTask final : public WriteTask {
 public:
  explicit ReportWriteTask(Report report) : report_(std::move(report)) {}
  void Plan(const WriterContext& context, std::vector<storage::Statement>* out) const override {
    BuildStatements(report_, context, out);
  }
  const google::protobuf::Message& report() const override { return report_; }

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

// The intake of the server: runs writer tasks on the pool (or another statement runner). Workers
// are threads started on demand; as many run at once as the pool's open limit lets statements run
// (with no open limit, a worker per waiting task, so nothing waits on the executor that the pool
// would have let run). Pending tasks wait in order of submission, each holding only its report. A
// worker takes a connection and sends the statements of the tasks waiting at that moment together
// (up to max_batch tasks; one task when the pool has no open limit; a fair share when several
// workers run), then logs each failed statement by the write-failure rule.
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

  // Takes the task over and returns at once.
  void Submit(std::unique_ptr<WriteTask> task);
  template <typename Report>
  requires std::derived_from<Report, google::protobuf::Message>
  void Submit(Report report) {
    std::unique_ptr<WriteTask> task = std::make_unique<ReportWriteTask<Report>>(std::move(report));
    Submit(std::move(task));
  }

  void Accept(service::SystemInfoMonitor report) override { Submit(std::move(report)); }
  void Accept(service::AlarmInfoMonitor report) override { Submit(std::move(report)); }
  void Accept(service::BasisCurrentMonitor report) override { Submit(std::move(report)); }
  void Accept(service::MemoryCurrentMonitor report) override { Submit(std::move(report)); }
  void Accept(service::DiskCurrentMonitor report) override { Submit(std::move(report)); }
  void Accept(service::NetworkCurrentMonitor report) override { Submit(std::move(report)); }

  // Tasks submitted and not yet finished (waiting or running).
  size_t Pending() const;

  // Waits until no task is pending or `grace` has passed; returns the number still pending.
  size_t WaitIdle(absl::Duration grace);

 private:
  void Work(int64_t id);
  // Runs `tasks` on one connection and logs their failures.
  void Run(std::vector<std::unique_ptr<WriteTask>>& tasks);
  void StartWorker() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  storage::StatementRunner& runner_;
  const WriterExecutorOptions options_;

  // Taken before the runner's own lock (Submit reads the open limit), never after it.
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

}  // namespace monitor::intake
