#pragma once

#include <string_view>

#include "metrics/registry.h"

namespace monitor::metrics {

// The server's metrics in the process-wide registry, made on first use. Names and units follow
// Prometheus' conventions: a `monitor_` prefix, `_total` for counters, base units (seconds, bytes).

// What became of the reports of one kind (label `kind`: system_info, alarm, basis, memory, disk,
// network).
struct ReportInstruments {
  Counter& received;        // monitor_reports_received_total: answered "ok" and queued
  Counter& written;         // monitor_reports_written_total: every statement committed
  Counter& write_failures;  // monitor_report_write_failures_total: a statement failed
};

// The instruments of the reports whose message is `message_name` ("BasisCurrentMonitor", ...).
// Callers on the report path keep the reference (a function-local static per report type).
const ReportInstruments& ReportMetrics(std::string_view message_name);

// monitor_reports_refused_total{reason}: calls answered with an error, the report not taken.
Counter& RefusedReports(std::string_view reason);

// The writer executor's figures.
struct IntakeInstruments {
  Gauge& pending_reports;     // monitor_pending_reports: accepted, not yet written
  Gauge& pending_bytes;       // monitor_pending_report_bytes: their encoded size
  Histogram& commit_seconds;  // monitor_report_commit_seconds: from the answer to the commit
  Histogram& batch_reports;   // monitor_write_batch_reports: reports sent together
};
const IntakeInstruments& IntakeMetrics();

// Makes every instrument above, so that each shows, at 0, from the first scrape on.
void MakeServerMetrics();

// monitor_log_lines_total{level}: lines the logger wrote, by level ("debug" ... "error").
Counter& LogLines(std::string_view level);

}  // namespace monitor::metrics
