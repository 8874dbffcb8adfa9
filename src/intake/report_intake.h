#pragma once

#include <functional>
#include <utility>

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

  // Receives the status Accept would return; called exactly once, on any thread.
  using Answer = std::function<void(absl::Status)>;

  // Accept for a caller that need not wait for the answer: `answer` gets it, at once (as here) or
  // later, from a thread of the intake's, when the intake waits for something before it can
  // answer (a spool, for its sync to disk), so that the caller's thread is not held meanwhile.
  virtual void AcceptThen(service::SystemInfoMonitor report, Answer answer) {
    answer(Accept(std::move(report)));
  }
  virtual void AcceptThen(service::AlarmInfoMonitor report, Answer answer) {
    answer(Accept(std::move(report)));
  }
  virtual void AcceptThen(service::BasisCurrentMonitor report, Answer answer) {
    answer(Accept(std::move(report)));
  }
  virtual void AcceptThen(service::MemoryCurrentMonitor report, Answer answer) {
    answer(Accept(std::move(report)));
  }
  virtual void AcceptThen(service::DiskCurrentMonitor report, Answer answer) {
    answer(Accept(std::move(report)));
  }
  virtual void AcceptThen(service::NetworkCurrentMonitor report, Answer answer) {
    answer(Accept(std::move(report)));
  }
};

}  // namespace monitor::intake
