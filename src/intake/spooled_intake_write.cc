// SpooledIntake's writers at work on one Take: its records decoded within the memory budget,
// planned, and written in the parts HalvingParts hands out, each part with its position row
// (joined in one transaction, or one report with each statement under a savepoint), and each
// settled part marked done in the spool.

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/memory.h"
#include "intake/memory_budget.h"
#include "intake/planner.h"
#include "intake/spool_position_rows.h"
#include "intake/spooled_intake.h"
#include "logging/logger.h"

namespace monitor::intake {

using storage::Statement;
using storage::TransactionResult;

namespace {

// The writer task of a payload holding a report of the kind Report's alternative I (or a later one)
// names; null when `index` names none or the payload cannot be read.
template <size_t I = 0>
std::unique_ptr<WriteTask> DecodeAs(size_t index, const std::string& payload) {
  if constexpr (I < kReportKinds) {
    if (index != I) return DecodeAs<I + 1>(index, payload);
    std::variant_alternative_t<I, Report> report;
    if (!report.ParseFromString(payload)) return nullptr;
    auto task = std::make_unique<WriteTask>(std::move(report));
    task->accepted_at = WriteTask::kUnknownTime;
    return task;
  } else {
    return nullptr;
  }
}

// The writer task of a spool record (the inverse of KindOf); null when its kind or payload
// cannot be read.
std::unique_ptr<WriteTask> Decode(const spool::Record& record) {
  if (record.kind == 0) return nullptr;
  return DecodeAs(record.kind - size_t{1}, record.payload);
}

}  // namespace

void SpooledIntake::Write(std::vector<spool::Record> records, absl::Duration* backoff) {
  const Range taken{records.front().position, records.back().position};
  // What the records may take once decoded, held until they are written, so that writers never
  // hold more than the budget together, whatever the records hold.
  int64_t bound = 0;
  bool large = false;
  for (const spool::Record& record : records) {
    bound += static_cast<int64_t>(record.payload.size()) * kDecodedPerWireByte;
    large = large || record.payload.size() >= kLargeRecord;
  }
  const BudgetHold hold(decoded_, bound);
  if (stopping()) return;  // the records stay in the spool for the next start
  WriteHeld(std::move(records), taken, backoff);
  // What a large record decoded to is free now, but its pieces would stay with this thread's
  // allocator, and the next large one, decoded by another writer, would add to them.
  if (large) ReturnFreeMemory();
}

void SpooledIntake::WriteHeld(std::vector<spool::Record> records, const Range& taken,
                              absl::Duration* backoff) {
  std::vector<std::unique_ptr<WriteTask>> tasks;
  std::vector<uint64_t> positions;  // of each task's record
  tasks.reserve(records.size());
  positions.reserve(records.size());
  for (spool::Record& record : records) {
    std::unique_ptr<WriteTask> task;
    try {
      task = Decode(record);
    } catch (const std::bad_alloc&) {
      // The memory's fault, not the record's: the whole Take waits in the spool and is read
      // again after a pause, once what the other writers hold may have been freed.
      const uint64_t position = record.position;
      const size_t bytes = record.payload.size();
      tasks.clear();
      records.clear();
      spool_->Return(taken.first, taken.last);
      logging::Error("no memory to decode spool record ", position, " (", bytes,
                     " bytes): records ", taken.first, " to ", taken.last,
                     " stay in the spool and are read again");
      Pause(backoff);
      return;
    }
    if (task == nullptr) {
      logging::Error("spool record ", record.position, " (kind ", static_cast<int>(record.kind),
                     ", ", record.payload.size(), " bytes) is no report and is dropped");
      continue;
    }
    if (record.appended.has_value()) {
      // Its answer time on the clock the commit time is read from.
      task->accepted_at = std::chrono::steady_clock::now() -
                          absl::ToChronoNanoseconds(absl::Now() - *record.appended);
    }
    std::string().swap(record.payload);  // the decoded report holds what is needed
    tasks.push_back(std::move(task));
    positions.push_back(record.position);
  }
  records.clear();

  Failed failed;
  const Planned planned = Plan(tasks, options_.context, failed);
  // Past the reading: should the process end from here on (waiting for the database, say), the
  // records are not taken for what ended it.
  spool_->Prepared(taken.first, taken.last);
  // The positions a part of the tasks covers: from its first record's (the Take's first for the
  // first part) to just before the next part's, so that together the parts cover the whole Take,
  // records that could not be read included.
  const auto range_of = [&](absl::Span<const Planned::Range> part) -> Range {
    if (part.empty()) return taken;
    const size_t begin = static_cast<size_t>(part.data() - planned.reports.data());
    const size_t end = begin + part.size();
    return {begin == 0 ? taken.first : positions[begin],
            end == positions.size() ? taken.last : positions[end] - 1};
  };
  // Stops at a part left unsettled: stopped, or a conflict (resolved below).
  Settled settled = Settled::kCommitted;
  for (HalvingParts parts(planned.reports); settled == Settled::kCommitted;) {
    const std::optional<absl::Span<const Planned::Range>> part = parts.Next();
    if (!part.has_value()) break;
    const Range range = range_of(*part);
    settled = part->empty() ? Settled::kRefused : WriteJoined(planned, *part, range);
    if (settled == Settled::kRefused) {
      if (part->size() > 1) {
        parts.Refused();
        settled = Settled::kCommitted;
        continue;
      }
      settled = WriteUnderSavepoints(planned, *part, range, failed);
    }
    if (settled == Settled::kCommitted) {
      spool_->Done(range.first, range.last);
      CountSettled(metrics_, *part, failed);
    }
  }
  if (settled == Settled::kConflict) {
    ResolveConflict(taken, backoff);
  } else if (settled == Settled::kCommitted) {
    *backoff = options_.first_retry;
  }
}

SpooledIntake::Settled SpooledIntake::WriteJoined(const Planned& planned,
                                                  absl::Span<const Planned::Range> part,
                                                  const Range& range) {
  if (!Joinable(planned, part)) return Settled::kRefused;
  std::vector<Statement> joined;
  try {
    joined = Join(planned, part);
  } catch (const std::exception&) {
    return Settled::kRefused;  // written in halves, or alone
  }
  const Statement position =
      PositionStatement(kInsertPosition, spool_->identity(), range.first, range.last);
  std::vector<const Statement*> statements;
  statements.reserve(joined.size() + 1);
  statements.push_back(&position);
  for (const Statement& statement : joined) statements.push_back(&statement);
  return Settle(
      range, [&] { return runner_.ExecuteTransaction(statements); }, false);
}

SpooledIntake::Settled SpooledIntake::WriteUnderSavepoints(const Planned& planned,
                                                           absl::Span<const Planned::Range> part,
                                                           const Range& range, Failed& failed) {
  const std::vector<const Statement*> each = StatementsOf(planned, part);
  const Statement position =
      PositionStatement(kInsertPosition, spool_->identity(), range.first, range.last);
  const Statement* then[] = {&position};
  // First a trial, rolled back, which tells the statements that fail; they are logged before the
  // commit that marks the record done, so that a process ending in between logs them again at
  // its next start rather than never: at least once (twice at worst, for such an end), the
  // lines an operator could replay being the refused ones, which stored nothing.
  std::vector<absl::Status> tried(each.size());
  bool trial_ran = false;
  Settled settled = Settle(
      range,
      [&] {
        TransactionResult result =
            runner_.ExecuteEachInTransaction(each, absl::MakeSpan(tried), then, false);
        trial_ran = result.outcome == TransactionResult::Outcome::kCommitted;
        return result;
      },
      true);
  // Settled otherwise, or committed by an earlier try (which logged before it committed).
  if (settled != Settled::kCommitted || !trial_ran) return settled;
  LogFailed(planned, part, tried, failed);
  std::vector<absl::Status> results(each.size());
  const auto attempt = [&] {
    return runner_.ExecuteEachInTransaction(each, absl::MakeSpan(results), then, true);
  };
  settled = Settle(range, attempt, true);
  if (settled != Settled::kCommitted) return settled;
  // A statement that failed now and not in the trial (a refusal of the moment) is logged after
  // the commit: once, unless the process ends first.
  std::vector<absl::Status> new_failures(each.size());
  for (size_t i = 0; i < each.size(); ++i) {
    if (tried[i].ok()) new_failures[i] = results[i];
  }
  LogFailed(planned, part, new_failures, failed);
  return settled;
}

}  // namespace monitor::intake
