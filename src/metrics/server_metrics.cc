#include "metrics/server_metrics.h"

#include <array>
#include <string>

#include "metrics/process_metrics.h"

namespace monitor::metrics {
namespace {

struct Kind {
  std::string_view message_name;
  std::string_view label;
};
constexpr std::array<Kind, 6> kKinds = {{
    {"SystemInfoMonitor", "system_info"},
    {"AlarmInfoMonitor", "alarm"},
    {"BasisCurrentMonitor", "basis"},
    {"MemoryCurrentMonitor", "memory"},
    {"DiskCurrentMonitor", "disk"},
    {"NetworkCurrentMonitor", "network"},
}};

}  // namespace

const ReportInstruments& ReportMetrics(std::string_view message_name) {
  // Made together, so that every kind shows (with 0) from the first scrape on.
  static const std::array<ReportInstruments*, kKinds.size()> instruments = [] {
    std::array<ReportInstruments*, kKinds.size()> made;
    Registry& registry = ProcessRegistry();
    for (size_t i = 0; i < kKinds.size(); ++i) {
      const std::vector<Label> kind = {{"kind", std::string(kKinds[i].label)}};
      made[i] = new ReportInstruments{
          registry.GetCounter("monitor_reports_received_total",
                              "Reports answered ok and queued for writing.", kind),
          registry.GetCounter("monitor_reports_written_total",
                              "Reports whose rows were all committed.", kind),
          registry.GetCounter("monitor_report_write_failures_total",
                              "Reports with a statement that failed (logged, not retried).", kind)};
    }
    return made;
  }();
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].message_name == message_name) return *instruments[i];
  }
  // A message of no known kind: counted under "other".
  static const ReportInstruments* const other = [] {
    Registry& registry = ProcessRegistry();
    const std::vector<Label> kind = {{"kind", "other"}};
    return new ReportInstruments{
        registry.GetCounter("monitor_reports_received_total", "", kind),
        registry.GetCounter("monitor_reports_written_total", "", kind),
        registry.GetCounter("monitor_report_write_failures_total", "", kind)};
  }();
  return *other;
}

Counter& RefusedReports(std::string_view reason) {
  return ProcessRegistry().GetCounter("monitor_reports_refused_total",
                                      "Calls answered with an error, their report not taken.",
                                      {{"reason", std::string(reason)}});
}

const IntakeInstruments& IntakeMetrics() {
  static const IntakeInstruments* const instruments = [] {
    Registry& registry = ProcessRegistry();
    return new IntakeInstruments{
        registry.GetGauge("monitor_pending_reports", "Reports accepted and not yet written."),
        registry.GetGauge("monitor_pending_report_bytes",
                          "Encoded size of the reports accepted and not yet written."),
        registry.GetHistogram("monitor_report_commit_seconds",
                              "Time from a report's answer to the commit of its rows.",
                              ExponentialBounds(0.0005, 2, 16)),
        registry.GetHistogram("monitor_write_batch_reports",
                              "Reports sent to the database together on one connection.",
                              ExponentialBounds(1, 2, 8))};
  }();
  return *instruments;
}

Counter& LogLines(std::string_view level) {
  return ProcessRegistry().GetCounter("monitor_log_lines_total", "Log lines written, by level.",
                                      {{"level", std::string(level)}});
}

void MakeServerMetrics() {
  ReportMetrics(kKinds.front().message_name);  // every kind at once
  IntakeMetrics();
  for (std::string_view reason : {"undecodable", "unknown_method"}) RefusedReports(reason);
  for (std::string_view level : {"debug", "info", "warn", "error"}) LogLines(level);
}

void AddBuildInfo(Registry& registry, const std::string& version) {
  registry
      .GetGauge("monitor_build_info", "The server's version, as a label; the value is 1.",
                {{"version", version}})
      .Set(1);
}

}  // namespace monitor::metrics
