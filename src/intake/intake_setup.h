#pragma once

// What the two intakes share: the options every intake takes, the instruments it counts with, and
// the refusals both answer alike.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "intake/planner.h"
#include "metrics/server_metrics.h"

namespace monitor::intake {

// What every intake is given besides its own bounds.
struct IntakeOptions {
  WriterContext context;
  // The instruments to count with (start-up's, which must outlive the intake); null: the intake
  // counts with instruments of its own, which nothing shows.
  const metrics::ServerMetrics* metrics = nullptr;
};

// The instruments an intake counts with: those it was given, or, given none (tests and tools), a
// registry of its own, which nothing shows.
class IntakeMetrics final {
 public:
  explicit IntakeMetrics(const metrics::ServerMetrics* given);
  ~IntakeMetrics();
  IntakeMetrics(const IntakeMetrics&) = delete;
  IntakeMetrics& operator=(const IntakeMetrics&) = delete;

  const metrics::ServerMetrics& get() const { return metrics_; }

 private:
  struct Own;
  const std::unique_ptr<Own> own_;  // when given none
  const metrics::ServerMetrics& metrics_;
};

// RESOURCE_EXHAUSTED: there is no memory to hold the report.
absl::Status NoMemoryToHold();

// UNAVAILABLE: `reports` reports holding `bytes` bytes wait already, `waiting` (what for).
absl::Status Overloaded(size_t reports, int64_t bytes, absl::string_view waiting);

}  // namespace monitor::intake
