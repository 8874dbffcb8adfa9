#include "intake/planner.h"

#include <chrono>
#include <source_location>
#include <utility>

#include "absl/strings/str_cat.h"
#include "intake/write_failure.h"
#include "storage/connection.h"

namespace monitor::intake {

using storage::Statement;

WriteTask::WriteTask(Report report)
    : report_(std::move(report)),
      bytes_(static_cast<int64_t>(MessageOf(report_).SpaceUsedLong() + sizeof(WriteTask) -
                                  sizeof(Report))) {}

absl::Status FromException(const std::exception& error) {
  return absl::ResourceExhaustedError(absl::StrCat("cannot write the report: ", error.what()));
}

Planned Plan(const std::vector<std::unique_ptr<WriteTask>>& tasks, const WriterContext& context,
             Failed& failed) {
  Planned planned;
  planned.reports.reserve(tasks.size());
  for (const std::unique_ptr<WriteTask>& task : tasks) {
    const size_t before = planned.statements.size();
    try {
      BuildStatements(task->report(), context, &planned.statements);
    } catch (const std::exception& error) {
      // What was planned of it is dropped: the report is logged instead.
      planned.statements.erase(planned.statements.begin() + before, planned.statements.end());
      LogWriteFailure(FromException(error), MessageOf(task->report()),
                      std::source_location::current());
      failed.insert(task.get());
    }
    planned.reports.push_back({task.get(), before, planned.statements.size()});
  }
  return planned;
}

std::vector<const Statement*> StatementsOf(const Planned& planned,
                                           absl::Span<const Planned::Range> reports) {
  std::vector<const Statement*> statements;
  for (const Planned::Range& report : reports) {
    for (size_t i = report.begin; i < report.end; ++i) statements.push_back(&planned.statements[i]);
  }
  return statements;
}

bool Joinable(const Planned& planned, absl::Span<const Planned::Range> reports) {
  for (const Planned::Range& report : reports) {
    for (size_t i = report.begin; i < report.end; ++i) {
      const Statement& statement = planned.statements[i];
      if (statement.row_form() == nullptr || !storage::RefusalBeforeSending(statement).ok()) {
        return false;
      }
    }
  }
  return true;
}

std::vector<Statement> Join(const Planned& planned, absl::Span<const Planned::Range> reports) {
  return storage::JoinRows(StatementsOf(planned, reports));
}

void LogAll(const absl::Status& error, const Planned& planned,
            absl::Span<const Planned::Range> reports, Failed& failed) {
  for (const Planned::Range& report : reports) {
    failed.insert(report.task);
    for (size_t i = report.begin; i < report.end; ++i) {
      LogWriteFailure(error, MessageOf(report.task->report()), planned.statements[i].where());
    }
  }
}

void LogFailed(const Planned& planned, absl::Span<const Planned::Range> reports,
               absl::Span<const absl::Status> results, Failed& failed) {
  size_t k = 0;
  for (const Planned::Range& report : reports) {
    for (size_t i = report.begin; i < report.end; ++i, ++k) {
      if (results[k].ok()) continue;
      LogWriteFailure(results[k], MessageOf(report.task->report()), planned.statements[i].where());
      failed.insert(report.task);
    }
  }
}

void CountSettled(const metrics::ServerMetrics& metrics, absl::Span<const Planned::Range> reports,
                  const Failed& failed) {
  const metrics::IntakeInstruments& intake = metrics.intake();
  const auto now = std::chrono::steady_clock::now();
  intake.batch_reports.Observe(static_cast<double>(reports.size()));
  for (const Planned::Range& report : reports) {
    const metrics::ReportInstruments& kind = metrics.report(report.task->report().index());
    if (failed.contains(report.task)) {
      kind.write_failures.Increment();
      continue;
    }
    kind.written.Increment();
    if (report.task->accepted_at != WriteTask::kUnknownTime) {
      intake.commit_seconds.Observe(
          std::chrono::duration<double>(now - report.task->accepted_at).count());
    }
  }
}

std::optional<absl::Span<const Planned::Range>> HalvingWriter::Next() {
  if (parts_.empty()) return std::nullopt;
  last_ = parts_.back();
  parts_.pop_back();
  return last_;
}

void HalvingWriter::Refused() {
  const size_t half = last_.size() / 2;
  parts_.push_back(last_.subspan(half));
  parts_.push_back(last_.subspan(0, half));
}

void RunEach(storage::StatementRunner& runner, const Planned& planned,
             absl::Span<const Planned::Range> reports, Failed& failed) {
  std::vector<const Statement*> statements = StatementsOf(planned, reports);
  if (statements.empty()) return;
  std::vector<absl::Status> results(statements.size());
  try {
    runner.ExecuteBatch(statements, absl::MakeSpan(results));
  } catch (const std::exception& error) {
    // Whether any of them ran is unknown; none is sent again.
    for (absl::Status& result : results) {
      if (result.ok()) result = FromException(error);
    }
  }
  LogFailed(planned, reports, results, failed);
}

}  // namespace monitor::intake
