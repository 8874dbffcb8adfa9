#include "intake/memory_intake.h"

#include <exception>
#include <new>
#include <source_location>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/thread_name.h"
#include "logging/logger.h"
#include "storage/connection.h"

namespace monitor::intake {

using storage::Statement;

MemoryIntake::MemoryIntake(storage::StatementRunner& runner, MemoryIntakeOptions options)
    : runner_(runner),
      options_(std::move(options)),
      instruments_(options_.metrics),
      metrics_(instruments_.get()),
      shares_("max-pending-bytes", metrics_) {}

MemoryIntake::~MemoryIntake() {
  std::deque<std::unique_ptr<WriteTask>> dropped;
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    pending_ -= queue_.size();
    for (const std::unique_ptr<WriteTask>& task : queue_) {
      pending_bytes_ -= task->Bytes();
      shares_.Release(task->agent, task->Bytes());
    }
    dropped.swap(queue_);
    work_.SignalAll();
    while (!workers_.empty()) changed_.Wait(&mu_);
    threads.swap(ended_);
  }
  for (std::thread& thread : threads) thread.join();
}

void MemoryIntake::Accept(Report report, const Agent& agent, Answer answer) {
  bool wake = false;
  absl::Status taken = Receive(std::move(report), agent, wake);
  // The worker is woken once the answer has gone out: on a busy machine the thread woken can take
  // the processor of the thread about to send it, and the answer would wait. A worker whose wait
  // ends meanwhile finds the task queued, so none is left behind.
  answer(std::move(taken), wake ? AfterAnswer([this] { work_.Signal(); }) : AfterAnswer());
}

absl::Status MemoryIntake::Receive(Report report, const Agent& agent, bool& wake) {
  // What an agent sent beyond the schema is never written: it must not hold memory while the
  // report waits.
  DropUnknownFields(report);
  std::unique_ptr<WriteTask> task;
  try {
    task = std::make_unique<WriteTask>(std::move(report));
  } catch (const std::bad_alloc&) {
    return NoMemoryToHold();
  }
  return Enqueue(std::move(task), agent, wake);
}

absl::Status MemoryIntake::Enqueue(std::unique_ptr<WriteTask> task, const Agent& agent,
                                   bool& wake) {
  const int64_t bytes = task->Bytes();
  std::vector<std::thread> ended;
  absl::Status answer;
  bool overload_began = false;
  int64_t overload_ended = 0;
  size_t waiting = 0;
  int64_t waiting_bytes = 0;
  {
    absl::MutexLock lock(&mu_);
    ended.swap(ended_);
    waiting = pending_;
    waiting_bytes = pending_bytes_;
    if (options_.max_pending_bytes > 0 && pending_bytes_ + bytes > options_.max_pending_bytes) {
      overload_began = refused_++ == 0;
      answer = Overloaded(pending_, pending_bytes_, "for the database");
    } else if (options_.max_pending_bytes > 0 &&
               (task->agent = shares_.Admit(agent, bytes, pending_bytes_,
                                            options_.max_pending_bytes, answer)) == nullptr) {
      // Refused for the agent's share (answer set, the episode logged by the shares).
    } else {
      overload_ended = EndOverload();
      queue_.push_back(std::move(task));
      ++pending_;
      pending_bytes_ += bytes;
      // A new worker when more tasks wait than idle workers can take (a worker just signalled
      // still counts as idle until it wakes). With an open limit the busy workers take what
      // waits when their statements are answered, up to a worker's share each: another worker
      // is woken or started only for what they cannot take. The reports that arrive while a
      // worker waits for the database go together on its connection next time (in batch mode,
      // into one transaction instead of each into a small one of its own), and a steady trickle
      // of reports does not wake a thread for each.
      const int64_t limit = runner_.max_open_conns();
      const size_t busy = workers_.size() - idle_workers_;
      const bool wanted = limit <= 0 || queue_.size() > busy * Share();
      if (wanted && queue_.size() > idle_workers_ &&
          (limit <= 0 || static_cast<int64_t>(workers_.size()) < limit)) {
        answer = StartWorker();
        if (!answer.ok()) {
          // No worker is left to run the report: it is refused rather than kept unwritten.
          shares_.Release(queue_.back()->agent, bytes);
          queue_.pop_back();
          --pending_;
          pending_bytes_ -= bytes;
        }
      }
      wake = wanted && answer.ok();
    }
  }
  for (std::thread& thread : ended) thread.join();
  if (answer.ok()) {
    const metrics::IntakeInstruments& intake = metrics_.intake();
    intake.pending_reports.Add(1);
    intake.pending_bytes.Add(static_cast<double>(bytes));
  }
  if (overload_began) {
    logging::Error("server overloaded: refusing reports: ", waiting, " reports (", waiting_bytes,
                   " bytes) wait for the database, and max-pending-bytes is ",
                   options_.max_pending_bytes);
  }
  if (overload_ended > 0) {
    logging::Info("server no longer overloaded: ", overload_ended,
                  " reports were refused while the database fell behind");
  }
  if (!answer.ok() && !overload_began && answer.code() != absl::StatusCode::kUnavailable) {
    // Error line: an intake refusal other than overload
    logging::Error(answer.message());
  }
  return answer;
}

int64_t MemoryIntake::EndOverload() { return std::exchange(refused_, 0); }

bool MemoryIntake::Grouped() const { return runner_.max_open_conns() > 0; }

size_t MemoryIntake::Share() const {
  return options_.batch_size > 0 ? options_.batch_size : options_.max_batch;
}

absl::Status MemoryIntake::StartWorker() {
  int64_t id = next_worker_id_;
  try {
    // The worker takes mu_ first thing, so its entry exists before it can look for it.
    workers_.emplace(id, options_.start_thread([this, id] { Work(id); }));
  } catch (const std::system_error& error) {
    if (!workers_.empty()) return absl::OkStatus();  // a running worker will take the report
    logging::Error("cannot start a writer thread: ", error.what());
    return absl::UnavailableError(
        absl::StrCat("server cannot start a writer thread: ", error.what()));
  }
  ++next_worker_id_;
  return absl::OkStatus();
}

size_t MemoryIntake::Pending() const {
  absl::MutexLock lock(&mu_);
  return pending_;
}

int64_t MemoryIntake::PendingBytes() const {
  absl::MutexLock lock(&mu_);
  return pending_bytes_;
}

size_t MemoryIntake::WaitIdle(absl::Duration grace) {
  absl::Time deadline = absl::Now() + grace;
  absl::MutexLock lock(&mu_);
  while (pending_ > 0 && absl::Now() < deadline) changed_.WaitWithDeadline(&mu_, deadline);
  return pending_;
}

void MemoryIntake::Work(int64_t id) {
  NameThisThread("db-writer");
  std::vector<std::unique_ptr<WriteTask>> tasks;
  tasks.reserve(options_.max_batch);
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      ++idle_workers_;
      absl::Time give_up = absl::Now() + options_.idle_worker_exit;
      while (queue_.empty() && !stopping_ && absl::Now() < give_up) {
        work_.WaitWithDeadline(&mu_, give_up);
      }
      --idle_workers_;
      if (stopping_ || queue_.empty()) {
        auto self = workers_.find(id);
        ended_.push_back(std::move(self->second));
        workers_.erase(self);
        changed_.SignalAll();
        return;
      }
      // A worker's share of what waits: the others were woken only for what is beyond it.
      // Without an open limit every task has a worker of its own, as it would have a connection.
      const bool together = options_.batch_size > 0;
      size_t take = Grouped() ? Share() : 1;
      size_t values = 0;
      while (tasks.size() < take && !queue_.empty()) {
        values += queue_.front()->ValueCount();
        if (!together && !tasks.empty() && values > options_.max_batch_values) break;
        tasks.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const int64_t done_bytes = options_.batch_size > 0 ? WriteBatch(tasks) : WriteSeparately(tasks);
    size_t done = tasks.size();
    for (const std::unique_ptr<WriteTask>& task : tasks)
      shares_.Release(task->agent, task->Bytes());
    tasks.clear();  // the reports go before the count says they are done
    absl::MutexLock lock(&mu_);
    pending_ -= done;
    pending_bytes_ -= done_bytes;
    if (pending_ == 0) changed_.SignalAll();
  }
}

int64_t MemoryIntake::WriteSeparately(const std::vector<std::unique_ptr<WriteTask>>& tasks) {
  Failed failed;
  Planned planned = Plan(tasks, options_.context, failed);
  RunEach(runner_, planned, planned.reports, failed);
  return Count(planned, failed);
}

int64_t MemoryIntake::WriteBatch(const std::vector<std::unique_ptr<WriteTask>>& tasks) {
  Failed failed;
  Planned planned = Plan(tasks, options_.context, failed);
  // A report that could never be part of a transaction (a statement refused before sending, or
  // one that cannot be joined) is written alone, as in per-report mode, and fails the same way.
  std::vector<Planned::Range> together;
  std::vector<Planned::Range> alone;
  for (const Planned::Range& report : planned.reports) {
    if (report.begin == report.end) continue;  // nothing to write, or logged already
    (Joinable(planned, {&report, 1}) ? together : alone).push_back(report);
  }
  RunEach(runner_, planned, alone, failed);
  WriteTogether(planned, together, failed);
  return Count(planned, failed);
}

void MemoryIntake::WriteTogether(const Planned& planned, absl::Span<const Planned::Range> reports,
                                 Failed& failed) {
  for (HalvingParts parts(reports); auto part = parts.Next();) {
    if (part->size() <= 1) {
      RunEach(runner_, planned, *part, failed);
      continue;
    }
    storage::TransactionResult result;
    try {
      std::vector<Statement> joined = Join(planned, *part);
      std::vector<const Statement*> statements;
      statements.reserve(joined.size());
      for (const Statement& statement : joined) statements.push_back(&statement);
      result = runner_.ExecuteTransaction(statements);
    } catch (const std::exception& error) {
      result = {storage::TransactionResult::Outcome::kFailed, FromException(error)};
    }
    switch (result.outcome) {
      case storage::TransactionResult::Outcome::kCommitted:
        break;
      case storage::TransactionResult::Outcome::kRefused:
        parts.Refused();  // nothing stored: each half is written on its own
        break;
      case storage::TransactionResult::Outcome::kFailed:
        // Its outcome is unknown: never sent again.
        LogAll(result.error, planned, *part, failed);
        break;
    }
  }
}

int64_t MemoryIntake::Count(const Planned& planned, const Failed& failed) {
  CountSettled(metrics_, planned.reports, failed);
  int64_t bytes = 0;
  for (const Planned::Range& report : planned.reports) bytes += report.task->Bytes();
  const metrics::IntakeInstruments& intake = metrics_.intake();
  intake.pending_reports.Add(-static_cast<double>(planned.reports.size()));
  intake.pending_bytes.Add(-static_cast<double>(bytes));
  return bytes;
}

}  // namespace monitor::intake
