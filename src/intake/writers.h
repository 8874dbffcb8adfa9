#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "intake/report_intake.h"
#include "storage/statement.h"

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

// Drops what the report holds beyond the schema (unknown fields, in the report and its entries),
// which is never written. Costs a look at each entry, none of protobuf's reflection.
void DropUnknownFields(Report& report);

// How many values the statements of a report bind, counted without building them.
size_t BoundValueCount(const Report& report);

}  // namespace monitor::intake
