// SpooledIntake against the database: a transaction settled (waited out while the database is
// unavailable, looked for by its position row after an unknown outcome), the ranges the database
// holds marked done, and a conflict with another transaction's range resolved.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "intake/spool_position_rows.h"
#include "intake/spooled_intake.h"
#include "logging/logger.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

using storage::Statement;
using storage::TransactionResult;

absl::StatusOr<uint64_t> SpooledIntake::MarkCommitted(uint64_t from, uint64_t to) {
  absl::StatusOr<std::vector<std::vector<std::string>>> rows =
      runner_.Query(PositionStatement(kSelectPositions, spool_->identity(), from, to));
  if (!rows.ok()) return rows.status();
  uint64_t covered = 0;
  for (const std::vector<std::string>& row : *rows) {
    uint64_t first = 0, last = 0;
    if (row.size() != 2 || !absl::SimpleAtoi(row[0], &first) || !absl::SimpleAtoi(row[1], &last) ||
        last < first) {
      continue;
    }
    first = std::max(first, from);
    last = std::min(last, to);
    if (first > last) continue;
    spool_->Done(first, last);
    covered += last - first + 1;
  }
  return covered;
}

void SpooledIntake::DeleteGone() {
  storage::BoundValues values;
  values.AddText(spool_->identity());
  values.AddUint64(spool_->OldestHeld());
  const Statement statement = Statement::Fixed(kDeleteGone, std::move(values));
  const Statement* statements[] = {&statement};
  absl::Status result;
  // A failure is only put off: the rows are deleted at a later round.
  runner_.ExecuteBatch(statements, absl::MakeSpan(&result, 1));
}

absl::StatusOr<bool> SpooledIntake::PositionCommitted(const Range& range) {
  absl::StatusOr<std::vector<std::vector<std::string>>> rows = runner_.Query(
      PositionStatement(kSelectPosition, spool_->identity(), range.first, range.last));
  if (!rows.ok()) return rows.status();
  return rows->size() == 1 && rows->front().size() == 1 && rows->front().front() != "0";
}

SpooledIntake::Settled SpooledIntake::Settle(const Range& range,
                                             const std::function<TransactionResult()>& attempt,
                                             bool refusal_waits) {
  absl::Duration wait = options_.first_retry;
  bool unknown = false;  // the last attempt may have committed
  // Whether this range met the outage: only a success after a failure of its own ends it, not a
  // transaction that was sent before the outage began and ends after.
  bool failed = false;
  const auto available = [&] {
    if (failed) Available();
  };
  while (true) {
    if (stopping()) return Settled::kStopped;
    // An attempt that fails after another writer found the database available again belongs to
    // the outage that ended, not to a new one.
    const Attempt outages = BeginAttempt();
    if (unknown) {
      absl::StatusOr<bool> committed = PositionCommitted(range);
      if (!committed.ok()) {
        failed = true;
        Unavailable(committed.status(), outages);
        if (!Pause(&wait)) return Settled::kStopped;
        continue;
      }
      available();
      if (*committed) return Settled::kCommitted;
      unknown = false;
    }
    const TransactionResult result = attempt();
    absl::Status error = result.error;
    switch (result.outcome) {
      case TransactionResult::Outcome::kCommitted:
        available();
        return Settled::kCommitted;
      case TransactionResult::Outcome::kRefused:
        // Another transaction stored some of these positions: one an earlier process left in the
        // database, or an earlier try of this range whose outcome was unknown.
        if (PositionConflict(error)) {
          available();
          return Settled::kConflict;
        }
        if (!storage::DatabaseUnavailable(error) && !refusal_waits) {
          available();
          return Settled::kRefused;
        }
        break;
      case TransactionResult::Outcome::kFailed:
        unknown = true;
        break;
    }
    failed = true;
    Unavailable(error, outages);
    if (!Pause(&wait)) return Settled::kStopped;
  }
}

bool SpooledIntake::ResolveConflict(const Range& taken, absl::Duration* wait) {
  const Attempt outages = BeginAttempt();
  absl::StatusOr<uint64_t> marked = MarkCommitted(taken.first, taken.last);
  // What is not done goes back to be taken again; its write may meet the same conflict once
  // more only if another transaction commits part of it meanwhile.
  spool_->Return(taken.first, taken.last);
  if (marked.ok()) {
    logging::Info("spool positions ", taken.first, " to ", taken.last,
                  " overlap a range another transaction stored (one an earlier process left "
                  "in the database, or an earlier try of this one): ",
                  *marked, " of them are marked stored, the rest is written again");
  } else {
    Unavailable(marked.status(), outages);
  }
  return Pause(wait);
}

}  // namespace monitor::intake
