#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "intake/writer_executor.h"
#include "intake/writers.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

// What the two intakes share to write reports: planning them once, joining their rows into one
// statement per table, halving a refused transaction down to single reports, and logging failed
// statements by the write-failure rule. Functions only; each call works on its own tasks.
namespace monitor::intake {

// A failure that escaped a writer as an exception (memory ran out, most likely), as a status.
absl::Status FromException(const std::exception& error);

// The statements of some tasks, planned once, and the range of each task's statements.
struct Planned {
  struct Range {
    const WriteTask* task;
    size_t begin;
    size_t end;
  };
  std::vector<storage::Statement> statements;
  // One range per task, in the order of the tasks; empty for a task that gave no statement (or
  // whose planning failed).
  std::vector<Range> reports;
};

// The tasks with a failure logged.
using Failed = absl::flat_hash_set<const WriteTask*>;

// Plans `tasks`; a task whose planning fails is logged, put in `failed`, and given no statement.
Planned Plan(const std::vector<std::unique_ptr<WriteTask>>& tasks, const WriterContext& context,
             Failed& failed);

// The statements of `reports`, in order.
std::vector<const storage::Statement*> StatementsOf(const Planned& planned,
                                                    absl::Span<const Planned::Range> reports);

// Whether every statement of `reports` can be joined with others and sent.
bool Joinable(const Planned& planned, absl::Span<const Planned::Range> reports);

// The rows of `reports` joined into few statements per table (see storage::JoinRows); every
// statement must be Joinable. The joined statements borrow from the planned ones.
std::vector<storage::Statement> Join(const Planned& planned,
                                     absl::Span<const Planned::Range> reports);

// Logs every statement of `reports` as failed with `error`: the write-failure rule.
void LogAll(const absl::Status& error, const Planned& planned,
            absl::Span<const Planned::Range> reports, Failed& failed);

// Logs, by the write-failure rule, each statement of StatementsOf(planned, reports) whose entry
// in `results` failed, and puts its report in `failed`.
void LogFailed(const Planned& planned, absl::Span<const Planned::Range> reports,
               absl::Span<const absl::Status> results, Failed& failed);

// Counts what became of `reports`, settled together: written or failed (in `failed`) for each
// report's kind, how many went together, and for each report written the time from its answer
// to now (when its answer time is known).
void CountSettled(absl::Span<const Planned::Range> reports, const Failed& failed);

// Writes `reports` with `together`, one transaction, which returns true when the transaction is
// settled (committed, or its failure dealt with) and false when the database refused it, storing
// nothing. A refused span is split in halves, each written the same way, down to single reports,
// which `alone` writes, so that a bad report fails alone and the others are stored. Spans of one
// report or none go to `alone` at once.
void WriteHalving(absl::Span<const Planned::Range> reports,
                  const std::function<bool(absl::Span<const Planned::Range>)>& together,
                  const std::function<void(absl::Span<const Planned::Range>)>& alone);

// Runs the statements of `reports` together on one connection, each on its own outside any
// transaction, and logs each failed statement: the per-report way.
void RunEach(storage::StatementRunner& runner, const Planned& planned,
             absl::Span<const Planned::Range> reports, Failed& failed);

}  // namespace monitor::intake
