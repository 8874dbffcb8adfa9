#pragma once

#include <cstddef>
#include <functional>
#include <variant>

#include "absl/status/status.h"
#include "api/service.pb.h"

namespace monitor::intake {

// A report of any of the six kinds, decoded once, where the call arrives. The order of the
// alternatives is the order of the kinds everywhere (metrics, spool records): never reordered.
using Report = std::variant<service::SystemInfoMonitor, service::AlarmInfoMonitor,
                            service::BasisCurrentMonitor, service::MemoryCurrentMonitor,
                            service::DiskCurrentMonitor, service::NetworkCurrentMonitor>;
inline constexpr size_t kReportKinds = std::variant_size_v<Report>;

// The report as a protobuf message, for what works on any message (its wire form, its size).
inline const google::protobuf::Message& MessageOf(const Report& report) {
  return std::visit([](const auto& message) -> const google::protobuf::Message& { return message; },
                    report);
}

// Where the monitor service hands the reports it receives. Accept takes the report over and gives
// its answer to `answer`, exactly once: OK once the report is accepted, and from then on its fate
// (its rows stored, or its failure logged by the write-failure rule) belongs to the intake; any
// other status when the report is refused and dropped (the intake cannot hold it now),
// UNAVAILABLE when a later retry may succeed. The answer comes at once, on the caller's thread,
// or later, from a thread of the intake's, when the intake waits for something before it can
// answer (a spool, for its sync to disk), so that the caller's thread is not held meanwhile.
// Never waits for the database. Thread-safe: called from the gRPC runtime's threads at once.
class ReportIntake {
 public:
  using Answer = std::function<void(absl::Status)>;

  virtual ~ReportIntake() = default;
  virtual void Accept(Report report, Answer answer) = 0;
};

}  // namespace monitor::intake
