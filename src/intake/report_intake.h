#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "api/service.pb.h"
#include "metrics/server_metrics.h"

namespace monitor::intake {

// A report of any of the six kinds, decoded once, where the call arrives. The order of the
// alternatives is the order of the kinds everywhere (metrics, spool records): never reordered.
using Report = std::variant<service::SystemInfoMonitor, service::AlarmInfoMonitor,
                            service::BasisCurrentMonitor, service::MemoryCurrentMonitor,
                            service::DiskCurrentMonitor, service::NetworkCurrentMonitor>;
inline constexpr size_t kReportKinds = std::variant_size_v<Report>;

// Everything else that names the kinds (the service's raw methods, the metrics' labels, the
// planner's overloads, monitor-load) is derived from Report or checked against it when compiled:
// here, that metrics::kReportKinds names Report's messages in Report's order.
namespace report_kinds {
template <typename Message>
constexpr std::string_view SpelledName() {
  return __PRETTY_FUNCTION__;  // "... [with Message = service::SystemInfoMonitor; ...]"
}
template <typename Message>
constexpr bool IsNamed(std::string_view name) {
  constexpr std::string_view kBefore = "= service::";
  const std::string_view spelled = SpelledName<Message>();
  const size_t at = spelled.find(kBefore);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = spelled.substr(at + kBefore.size());
  return rest.substr(0, name.size()) == name && rest.size() > name.size() &&
         (rest[name.size()] == ';' || rest[name.size()] == ']');
}
template <size_t... Kinds>
constexpr bool NamedInOrder(std::index_sequence<Kinds...>) {
  return (... && IsNamed<std::variant_alternative_t<Kinds, Report>>(
                     metrics::kReportKinds[Kinds].message_name));
}
}  // namespace report_kinds
static_assert(metrics::kReportKinds.size() == kReportKinds,
              "metrics::kReportKinds has one entry per alternative of Report");
static_assert(report_kinds::NamedInOrder(std::make_index_sequence<kReportKinds>()),
              "metrics::kReportKinds names Report's messages, in Report's order");

// The report as a protobuf message, for what works on any message (its wire form, its size).
inline const google::protobuf::Message& MessageOf(const Report& report) {
  return std::visit([](const auto& message) -> const google::protobuf::Message& { return message; },
                    report);
}

// Who sent a report: the client certificate of its call (the same certificate on two
// connections is one agent). Empty for a call without one (an in-process caller): all of those
// are one agent. Views, valid for the Accept they are handed to.
struct Agent {
  absl::string_view subject;      // RFC 2253 ("CN=agent-7,O=Example"): agent-written text
  absl::string_view certificate;  // the certificate, PEM: who the agent is
};

// A refusal because the agent holds more than its share of a budget (see AgentShares), told apart
// from the other UNAVAILABLE refusals by a payload, so that it is counted by its own reason.
inline constexpr char kShareRefusal[] = "monitor/agent-share";
inline void MarkShareRefusal(absl::Status& status) {
  status.SetPayload(kShareRefusal, absl::Cord("1"));
}
inline bool IsShareRefusal(const absl::Status& status) {
  return status.GetPayload(kShareRefusal).has_value();
}

// What an intake wants done once its answer has gone out to the agent, such as waking a writer for
// the report: done then, it does not take the processor from the thread about to send the answer.
// It runs when the object is destroyed (or assigned over), so whoever is handed it keeps it until
// the answer has left and then lets it go; one dropped at once runs at once, and none is ever
// lost. It may run on one of the runtime's threads, so it must be quick and never wait. Move-only.
class AfterAnswer final {
 public:
  AfterAnswer() = default;
  explicit AfterAnswer(std::function<void()> work) : work_(std::move(work)) {}
  AfterAnswer(AfterAnswer&& other) noexcept : work_(std::exchange(other.work_, nullptr)) {}
  AfterAnswer& operator=(AfterAnswer&& other) noexcept {
    if (this != &other) {
      Run();
      work_ = std::exchange(other.work_, nullptr);
    }
    return *this;
  }
  ~AfterAnswer() { Run(); }

  // Does the work now, unless it was done already.
  void Run() {
    if (work_) std::exchange(work_, nullptr)();
  }

 private:
  std::function<void()> work_;
};

// Where the monitor service hands the reports it receives, each with its agent (whose share of the
// intake's budgets it is charged to, see AgentShares). Accept takes the report over and gives
// its answer to `answer`, exactly once: OK once the report is accepted, and from then on its fate
// (its rows stored, or its failure logged by the write-failure rule) belongs to the intake; any
// other status when the report is refused and dropped (the intake cannot hold it now),
// UNAVAILABLE when a later retry may succeed. The answer comes at once, on the caller's thread,
// or later, from a thread of the intake's, when the intake waits for something before it can
// answer (a spool, for its sync to disk), so that the caller's thread is not held meanwhile.
// With the answer comes what the intake wants done once it has gone out (see AfterAnswer).
// Never waits for the database. Thread-safe: called from the gRPC runtime's threads at once.
class ReportIntake {
 public:
  using Answer = std::function<void(absl::Status, AfterAnswer)>;

  virtual ~ReportIntake() = default;
  virtual void Accept(Report report, const Agent& agent, Answer answer) = 0;
  // A report of no agent's (an in-process caller's).
  void Accept(Report report, Answer answer) {
    Accept(std::move(report), Agent(), std::move(answer));
  }
};

}  // namespace monitor::intake
