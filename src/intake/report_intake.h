#pragma once

#include "api/service.pb.h"

namespace monitor::intake {

// Where the monitor service hands the reports it has accepted. Each call takes the report over
// and returns at once, without waiting for the database; from then on the report's fate (its
// rows stored, or its failure logged by the write-failure rule) belongs to the intake.
// Thread-safe: called from the gRPC runtime's threads at once.
class ReportIntake {
 public:
  virtual ~ReportIntake() = default;

  virtual void Accept(service::SystemInfoMonitor report) = 0;
  virtual void Accept(service::AlarmInfoMonitor report) = 0;
  virtual void Accept(service::BasisCurrentMonitor report) = 0;
  virtual void Accept(service::MemoryCurrentMonitor report) = 0;
  virtual void Accept(service::DiskCurrentMonitor report) = 0;
  virtual void Accept(service::NetworkCurrentMonitor report) = 0;
};

}  // namespace monitor::intake
