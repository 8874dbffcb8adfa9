#pragma once

#include "absl/status/status.h"
#include "api/service.pb.h"

namespace monitor::intake {

// Where the monitor service hands the reports it receives. Each call takes the report over and
// returns at once, without waiting for the database. OK: the report is accepted, and from then on
// its fate (its rows stored, or its failure logged by the write-failure rule) belongs to the
// intake. Any other status: the report is refused and dropped (the intake cannot hold it now),
// and the status is the caller's answer, UNAVAILABLE when a later retry may succeed.
// Thread-safe: called from the gRPC runtime's threads at once.
class ReportIntake {
 public:
  virtual ~ReportIntake() = default;

  virtual absl::Status Accept(service::SystemInfoMonitor report) = 0;
  virtual absl::Status Accept(service::AlarmInfoMonitor report) = 0;
  virtual absl::Status Accept(service::BasisCurrentMonitor report) = 0;
  virtual absl::Status Accept(service::MemoryCurrentMonitor report) = 0;
  virtual absl::Status Accept(service::DiskCurrentMonitor report) = 0;
  virtual absl::Status Accept(service::NetworkCurrentMonitor report) = 0;
};

}  // namespace monitor::intake
