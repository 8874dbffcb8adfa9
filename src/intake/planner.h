#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "common/clock.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"
#include "storage/statement.h"
#include "storage/statement_runner.h"

// The planner: what both intakes do to write reports once they hold them. It turns each report
// into the statements that store its rows (the writers, one per kind), joins the rows of many
// reports into one statement per table, hands out the parts of a batch in the order a refused
// transaction is halved, and logs failed statements by the write-failure rule. Functions and
// values only: it holds no thread, waits for nothing and calls nothing back; each call works on
// the reports it is given.
namespace monitor::intake {

// A random (version 4) UUID in its 36-character lower-case form, from OpenSSL's cryptographic
// random source; fails when that source does.
absl::StatusOr<std::string> NewAlarmId();

// What the writers take from outside the report: the alarm writer's clock, local zone and
// identifier source. Tests substitute them; the server uses the defaults.
struct WriterContext {
  const Clock* clock = &Clock::Real();
  absl::TimeZone zone = absl::LocalTimeZone();
  absl::StatusOr<std::string> (*new_alarm_id)() = &NewAlarmId;
};

// The writers: each kind's writer turns one report into the statements that store it, appended to
// `out` in the order they run (each on its own, outside any transaction). Statements borrow the
// report's texts, so the report must outlive them. A list report with an empty list gives no
// statement. A statement's position (where()) is the writer's own line, where its failure is
// logged from. The alarm writer reads the alarm time once and makes one alarm identifier for both
// its statements; when no identifier can be made it logs one Error line and gives no statement
// (the report is dropped).
void BuildStatements(const Report& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);

// The texts of the writers' one-row statements, one per table: what a report's statements use
// when it is written on its own, for a database connection to prepare ahead of the reports.
std::vector<std::string> OneRowStatementTexts();

// Drops what the report holds beyond the schema (unknown fields, in the report and its entries),
// which is never written. Costs a look at each entry, none of protobuf's reflection.
void DropUnknownFields(Report& report);

// How many values the statements of a report bind, counted without building them.
size_t BoundValueCount(const Report& report);

// One accepted report on its way to its rows. The task owns the report (what an agent sent beyond
// the schema already dropped); it is planned once, and destroyed when its statements are done.
struct AgentPlace;

class WriteTask final {
 public:
  explicit WriteTask(Report report);

  const Report& report() const { return report_; }
  // How many values the report's statements bind, known without planning them.
  size_t ValueCount() const { return BoundValueCount(report_); }
  // The bytes the task holds.
  int64_t Bytes() const { return bytes_; }

  // When the report was accepted, for the time from the answer to the commit; kUnknownTime for a
  // report an earlier process accepted.
  static constexpr std::chrono::steady_clock::time_point kUnknownTime =
      std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  // The place of the agent whose share of the pending budget the task is charged to (its bytes);
  // null when it is charged to none.
  AgentPlace* agent = nullptr;

 private:
  const Report report_;
  const int64_t bytes_;
};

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

// The tasks with a failure logged, and among them those whose failure's outcome is unknown (see
// storage::IsOutcomeUnknown): they may be stored all the same.
struct Failed {
  absl::flat_hash_set<const WriteTask*> logged;
  absl::flat_hash_set<const WriteTask*> unknown;

  void insert(const WriteTask* task) { logged.insert(task); }
  bool contains(const WriteTask* task) const { return logged.contains(task); }
  // Notes `task`'s failure with `error`.
  void Note(const WriteTask* task, const absl::Status& error);
};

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

// Counts in `metrics` what became of `reports`, settled together: written or failed (in
// `failed`) for each report's kind, how many went together, and for each report written the
// time from its answer to now (when its answer time is known).
void CountSettled(const metrics::ServerMetrics& metrics, absl::Span<const Planned::Range> reports,
                  const Failed& failed);

// Runs the statements of `reports` together on one connection, each on its own outside any
// transaction, and logs each failed statement: the per-report way.
void RunEach(storage::StatementRunner& runner, const Planned& planned,
             absl::Span<const Planned::Range> reports, Failed& failed);

// The halving parts: the parts of a batch in the order they are written when the database may
// refuse a transaction, storing nothing. The whole batch comes first; a part written together and
// refused is split in halves, each handed out in turn the same way, down to single reports, so
// that a bad report fails alone and the others are stored. A part of one report (or none, for a
// batch of none) is to be written alone, as in per-report mode. The caller writes each part and
// says when one was refused:
//
//   for (HalvingParts parts(planned.reports); auto part = parts.Next();) {
//     if (part->size() > 1 && !WriteTogether(*part)) parts.Refused();
//     else if (part->size() <= 1) WriteAlone(*part);
//   }
class HalvingParts final {
 public:
  explicit HalvingParts(absl::Span<const Planned::Range> reports) : parts_{reports} {}

  // The next part to write; nullopt when every part is written.
  std::optional<absl::Span<const Planned::Range>> Next();
  // The part Next gave last was refused as a whole: its halves come next, the first one first.
  void Refused();

 private:
  std::vector<absl::Span<const Planned::Range>> parts_;  // what is left, the next one last
  absl::Span<const Planned::Range> last_;
};

}  // namespace monitor::intake
