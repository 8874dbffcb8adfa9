/*
 * Runs write tasks on worker threads that are added as the queue grows and leave when idle. Submit
 * queues a task; a worker in Work takes a batch, Run plans its statements and executes them in one
 * pool call, and Count updates the metrics. mu_ guards the queue, the worker map and the counters,
 * and is not held while a batch runs. work_ wakes workers; changed_ wakes WaitIdle and the
 * destructor. A thread cannot join itself, so a leaving worker puts its handle in ended_ for
 * Submit or the destructor to join.
 */
#include "storage/writer_executor.h"

#include <algorithm>
#include <utility>

namespace monitor::storage {

WriterExecutor::WriterExecutor(Pool& pool, WriterExecutorOptions options)
    : pool_(pool), options_(std::move(options)) {}

// Discards tasks still queued but lets running batches finish.
WriterExecutor::~WriterExecutor() {
  std::deque<std::unique_ptr<WriteTask>> dropped;
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    // Only queued tasks are subtracted here; a worker subtracts those of its own batch.
    pending_ -= queue_.size();
    dropped.swap(queue_);
    work_.SignalAll();
    while (!workers_.empty()) changed_.Wait(&mu_);
    threads.swap(ended_);
  }
  // A worker may still be returning from Work after it left the map, so the join must come before
  // the members are destroyed.
  for (std::thread& thread : threads) thread.join();
}

void WriterExecutor::Submit(std::unique_ptr<WriteTask> task) {
  task->accepted_at = std::chrono::steady_clock::now();
  // Kept so that Count takes off the gauge exactly what is added here.
  task->bytes = task->report().ByteSizeLong();
  const metrics::IntakeInstruments& intake = metrics::IntakeMetrics();
  intake.pending_reports.Add(1);
  intake.pending_bytes.Add(static_cast<double>(task->bytes));
  std::vector<std::thread> ended;
  {
    absl::MutexLock lock(&mu_);
    ended.swap(ended_);
    queue_.push_back(std::move(task));
    ++pending_;
    // A new worker when more tasks wait than idle workers can take (a worker just signalled still
    // counts as idle until it wakes).
    int64_t limit = pool_.max_open_conns();
    // Three waiting tasks and two idle workers start one more worker, if the limit allows.
    if (queue_.size() > idle_workers_ &&
        (limit <= 0 || static_cast<int64_t>(workers_.size()) < limit)) {
      StartWorker();
    }
    work_.Signal();
  }
  for (std::thread& thread : ended) thread.join();
}

void WriterExecutor::StartWorker() {
  int64_t id = next_worker_id_++;
  // The worker takes mu_ first thing, so its entry exists before it can look for it.
  workers_.emplace(id, std::thread([this, id] { Work(id); }));
}

size_t WriterExecutor::Pending() const {
  absl::MutexLock lock(&mu_);
  return pending_;
}

// Returns how many tasks are unfinished, 0 when all are done; tasks in a running batch count too.
size_t WriterExecutor::WaitIdle(absl::Duration grace) {
  absl::Time deadline = absl::Now() + grace;
  absl::MutexLock lock(&mu_);
  while (pending_ > 0 && absl::Now() < deadline) changed_.WaitWithDeadline(&mu_, deadline);
  return pending_;
}

void WriterExecutor::Work(int64_t id) {
  std::vector<std::unique_ptr<WriteTask>> tasks;
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      ++idle_workers_;
      absl::Time give_up = absl::Now() + options_.idle_worker_exit;
      while (queue_.empty() && !stopping_ && absl::Now() < give_up) {
        work_.WaitWithDeadline(&mu_, give_up);
      }
      --idle_workers_;
      // Tests the queue, not the clock, so a worker whose time ran out still takes a task that has
      // arrived.
      if (stopping_ || queue_.empty()) {
        auto self = workers_.find(id);
        ended_.push_back(std::move(self->second));
        workers_.erase(self);
        changed_.SignalAll();
        return;
      }
      // A fair share of what waits, so that every worker (and connection) gets some; without an
      // open limit every task has a worker of its own, as it would have a connection.
      size_t share = (queue_.size() + workers_.size() - 1) / workers_.size();
      size_t take = pool_.max_open_conns() > 0 ? std::min(options_.max_batch, share) : 1;
      for (size_t i = 0; i < take; ++i) {
        tasks.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    Run(tasks);
    size_t done = tasks.size();
    tasks.clear();  // the reports go before the count says they are done
    absl::MutexLock lock(&mu_);
    pending_ -= done;
    if (pending_ == 0) changed_.SignalAll();
  }
}

void WriterExecutor::Run(std::vector<std::unique_ptr<WriteTask>>& tasks) {
  std::vector<Statement> statements;
  std::vector<const WriteTask*> owners;  // the task of each statement
  for (const std::unique_ptr<WriteTask>& task : tasks) {
    task->Plan(options_.context, &statements);
    // Fills only the slots Plan just added: after tasks planning 2 and 3 statements, slots 0 and 1
    // belong to the first and 2 to 4 to the second.
    owners.resize(statements.size(), task.get());
  }
  std::vector<absl::Status> results(statements.size());
  if (!statements.empty()) {
    std::vector<const Statement*> batch;
    batch.reserve(statements.size());
    // Addresses are taken only once planning is over, since a growing vector moves its elements.
    for (const Statement& statement : statements) batch.push_back(&statement);
    pool_.ExecuteBatch(batch, absl::MakeSpan(results));
  }
  std::vector<const WriteTask*> failed;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].ok()) continue;
    LogWriteFailure(results[i], owners[i]->report(), statements[i].where());
    // Statements of one task are adjacent, so comparing with the last entry lists each task once.
    if (failed.empty() || failed.back() != owners[i]) failed.push_back(owners[i]);
  }
  Count(tasks, failed);
}

void WriterExecutor::Count(const std::vector<std::unique_ptr<WriteTask>>& tasks,
                           const std::vector<const WriteTask*>& failed) {
  const metrics::IntakeInstruments& intake = metrics::IntakeMetrics();
  const auto now = std::chrono::steady_clock::now();
  intake.batch_reports.Observe(static_cast<double>(tasks.size()));
  double bytes = 0;
  for (const std::unique_ptr<WriteTask>& task : tasks) {
    // Added before the failure check, because failed tasks leave the pending gauges as well.
    bytes += static_cast<double>(task->bytes);
    if (std::find(failed.begin(), failed.end(), task.get()) != failed.end()) {
      task->instruments().write_failures.Increment();
      continue;
    }
    task->instruments().written.Increment();
    intake.commit_seconds.Observe(std::chrono::duration<double>(now - task->accepted_at).count());
  }
  intake.pending_reports.Add(-static_cast<double>(tasks.size()));
  intake.pending_bytes.Add(-bytes);
}

}  // namespace monitor::storage
