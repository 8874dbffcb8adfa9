#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

#include "metrics/registry.h"

namespace monitor::metrics {

// The server's instruments, made in a registry by start-up and handed by reference to each part
// that counts with them. Names and units follow Prometheus' conventions: a `monitor_` prefix,
// `_total` for counters, base units (seconds, bytes).

// The kinds of report, in the order the intake numbers them (its Report's alternatives): the
// message's name, and the `kind` label of its instruments.
struct ReportKind {
  std::string_view message_name;
  std::string_view label;
};
inline constexpr std::array<ReportKind, 6> kReportKinds = {{
    {"SystemInfoMonitor", "system_info"},
    {"AlarmInfoMonitor", "alarm"},
    {"BasisCurrentMonitor", "basis"},
    {"MemoryCurrentMonitor", "memory"},
    {"DiskCurrentMonitor", "disk"},
    {"NetworkCurrentMonitor", "network"},
}};

// What became of the reports of one kind.
struct ReportInstruments {
  Counter& received;        // monitor_reports_received_total: answered "ok" and queued
  Counter& written;         // monitor_reports_written_total: every statement committed
  Counter& write_failures;  // monitor_report_write_failures_total: a statement failed
  // monitor_report_writes_unknown_total: of those, the ones whose statement may have been stored
  // all the same (the connection lost before its answer)
  Counter& writes_unknown;
};

// The intake's figures.
struct IntakeInstruments {
  Gauge& pending_reports;     // monitor_pending_reports: accepted, not yet written
  Gauge& pending_bytes;       // monitor_pending_report_bytes: their encoded size
  Histogram& commit_seconds;  // monitor_report_commit_seconds: from the answer to the commit
  Histogram& batch_reports;   // monitor_write_batch_reports: reports sent together
  Gauge& agents_refused;      // monitor_agents_refused: agents refused past their share
};

// Every instrument of the server, made at construction so that each shows, at 0, from the first
// scrape on (the refusals of an overloaded server only once one happens). Lives as long as the
// parts that count with it; the registry must outlive it. Thread-safe: counting is lock-free.
class ServerMetrics final {
 public:
  explicit ServerMetrics(Registry& registry);
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // The instruments of the reports of kind `kind` (an index into kReportKinds).
  const ReportInstruments& report(size_t kind) const { return reports_[kind]; }
  const IntakeInstruments& intake() const { return intake_; }
  // monitor_reports_refused_total{reason}: calls answered with an error, the report not taken.
  // The refusals of an overloaded server show from the first one on.
  Counter& refused_undecodable() const { return refused_undecodable_; }
  Counter& refused_unknown_method() const { return refused_unknown_method_; }
  Counter& refused_overloaded() const { return Made(refused_overloaded_, "overloaded"); }
  Counter& refused_out_of_memory() const { return Made(refused_out_of_memory_, "out_of_memory"); }
  Counter& refused_agent_share() const { return Made(refused_agent_share_, "agent_share"); }
  // A connection whose client certificate is no longer trusted (revoked since its handshake, or
  // its authority removed), and a report whose sysNo its certificate does not name
  // (tls.bind-sys-no).
  Counter& refused_untrusted() const { return Made(refused_untrusted_, "untrusted_certificate"); }
  Counter& refused_sys_no_mismatch() const {
    return Made(refused_sys_no_mismatch_, "sys_no_mismatch");
  }
  // monitor_log_lines_total{level}: lines the logger wrote, by level (0 debug ... 3 error).
  Counter& log_lines(int level) const { return *log_lines_[level]; }

 private:
  // `*counter`, made in the registry the first time it is asked for.
  Counter& Made(std::atomic<Counter*>& counter, std::string_view reason) const;

  Registry& registry_;
  const std::array<ReportInstruments, kReportKinds.size()> reports_;
  const IntakeInstruments intake_;
  Counter& refused_undecodable_;
  Counter& refused_unknown_method_;
  const std::array<Counter*, 4> log_lines_;
  mutable std::atomic<Counter*> refused_overloaded_{nullptr};
  mutable std::atomic<Counter*> refused_out_of_memory_{nullptr};
  mutable std::atomic<Counter*> refused_agent_share_{nullptr};
  mutable std::atomic<Counter*> refused_untrusted_{nullptr};
  mutable std::atomic<Counter*> refused_sys_no_mismatch_{nullptr};
};

}  // namespace monitor::metrics
