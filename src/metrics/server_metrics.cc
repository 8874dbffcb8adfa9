/*
 * Creates the server's instruments in a Registry and keeps references to them, so that counting
 * later needs no lookup by name. The ServerMetrics constructor makes most of them at once, which
 * lets them appear at 0 before anything has happened; the remaining refusal counters are made by
 * Made on first use. The registry owns every instrument and must therefore outlive the
 * ServerMetrics object.
 */
#include "metrics/server_metrics.h"

#include <string>
#include <utility>
#include <vector>

#include "metrics/process_metrics.h"

namespace monitor::metrics {
namespace {

// The braces fill the reference members of ReportInstruments by position, so these calls must stay
// in the order received, written, write_failures, writes_unknown; a swap would compile and count
// under the wrong name.
ReportInstruments MakeReportInstruments(Registry& registry, std::string_view label) {
  const std::vector<Label> kind = {{"kind", std::string(label)}};
  return {registry.GetCounter("monitor_reports_received_total",
                              "Reports answered ok and queued for writing.", kind),
          registry.GetCounter("monitor_reports_written_total",
                              "Reports whose rows were all committed.", kind),
          registry.GetCounter("monitor_report_write_failures_total",
                              "Reports with a statement that failed (logged, not retried).", kind),
          registry.GetCounter("monitor_report_writes_unknown_total",
                              "Of the reports with a failed statement, those whose outcome is "
                              "unknown: the connection was lost before the answer, and the "
                              "report may be stored.",
                              kind)};
}

template <size_t... I>
std::array<ReportInstruments, sizeof...(I)> MakeReports(Registry& registry,
                                                        std::index_sequence<I...>) {
  return {MakeReportInstruments(registry, kReportKinds[I].label)...};
}

Counter& LogLines(Registry& registry, std::string_view level) {
  return registry.GetCounter("monitor_log_lines_total", "Log lines written, by level.",
                             {{"level", std::string(level)}});
}

// Shared by the constructor and Made, so counters made early and late fall under one metric name
// with the same help.
Counter& RefusedCounter(Registry& registry, std::string_view reason) {
  return registry.GetCounter("monitor_reports_refused_total",
                             "Calls answered with an error, their report not taken.",
                             {{"reason", std::string(reason)}});
}

}  // namespace

// The commit-time bounds double from 0.0005 s through 16 values up to 0.0005 * 2^15 = 16.384 s,
// and the batch bounds run from 1 to 2^7 = 128 reports; larger values land in the implied +Inf
// bucket. The log counters are listed in level order, because log_lines(level) uses the level as
// the index.
ServerMetrics::ServerMetrics(Registry& registry)
    : registry_(registry),
      reports_(MakeReports(registry, std::make_index_sequence<kReportKinds.size()>())),
      intake_{registry.GetGauge("monitor_pending_reports", "Reports accepted and not yet written."),
              registry.GetGauge("monitor_pending_report_bytes",
                                "Encoded size of the reports accepted and not yet written."),
              registry.GetHistogram("monitor_report_commit_seconds",
                                    "Time from a report's answer to the commit of its rows.",
                                    ExponentialBounds(0.0005, 2, 16)),
              registry.GetHistogram("monitor_write_batch_reports",
                                    "Reports sent to the database together on one connection.",
                                    ExponentialBounds(1, 2, 8)),
              registry.GetGauge("monitor_agents_refused",
                                "Agents whose reports are refused for holding more than their "
                                "share of a budget.")},
      refused_undecodable_(RefusedCounter(registry, "undecodable")),
      refused_unknown_method_(RefusedCounter(registry, "unknown_method")),
      log_lines_{&LogLines(registry, "debug"), &LogLines(registry, "info"),
                 &LogLines(registry, "warn"), &LogLines(registry, "error")} {}

// Only the first call for a reason takes the registry's lock; later ones find the pointer with a
// single atomic load.
Counter& ServerMetrics::Made(std::atomic<Counter*>& counter, std::string_view reason) const {
  Counter* made = counter.load(std::memory_order_acquire);
  if (made == nullptr) {
    // The registry hands every caller the same counter: a race only looks it up twice.
    made = &RefusedCounter(registry_, reason);
    // Pairs with the acquire load above: a thread that sees the pointer also sees the finished
    // counter behind it.
    counter.store(made, std::memory_order_release);
  }
  return *made;
}

// The version travels as a label because a sample's value can only be a number. Calling this again
// with another version adds a second series beside the first instead of replacing it.
void AddBuildInfo(Registry& registry, const std::string& version) {
  registry
      .GetGauge("monitor_build_info", "The server's version, as a label; the value is 1.",
                {{"version", version}})
      .Set(1);
}

}  // namespace monitor::metrics
