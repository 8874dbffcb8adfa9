#pragma once

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "api/service.pb.h"
#include "common/clock.h"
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

// The writers: each turns one report into the statements that store it, appended to `out` in the
// order they run (each on its own, outside any transaction). Statements borrow the report's
// texts, so the report must outlive them. A list report with an empty list gives no statement.
// A statement's position (where()) is the writer's own line, where its failure is logged from.
// How many values the statements of a report bind, counted without building them.
size_t BoundValueCount(const service::SystemInfoMonitor& report);
size_t BoundValueCount(const service::AlarmInfoMonitor& report);
size_t BoundValueCount(const service::BasisCurrentMonitor& report);
size_t BoundValueCount(const service::MemoryCurrentMonitor& report);
size_t BoundValueCount(const service::DiskCurrentMonitor& report);
size_t BoundValueCount(const service::NetworkCurrentMonitor& report);

void BuildStatements(const service::SystemInfoMonitor& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);
// Reads the alarm time once and makes one alarm identifier for both statements; when no
// identifier can be made it logs one Error line and gives no statement (the report is dropped).
void BuildStatements(const service::AlarmInfoMonitor& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);
void BuildStatements(const service::BasisCurrentMonitor& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);
void BuildStatements(const service::MemoryCurrentMonitor& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);
void BuildStatements(const service::DiskCurrentMonitor& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);
void BuildStatements(const service::NetworkCurrentMonitor& report, const WriterContext& context,
                     std::vector<storage::Statement>* out);

}  // namespace monitor::intake
