// A request's way from wire bytes to statements and JSON form: the first byte picks the kind of
// report, the rest is its wire form. Every report that decodes gives its statements (each either
// refused before sending or ready to bind) and its JSON log form without fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "api/service.pb.h"
#include "common/clock.h"
#include "intake/json_log_form.h"
#include "intake/planner.h"
#include "intake/report_intake.h"
#include "storage/bound_values.h"
#include "storage/connection.h"
#include "storage/statement.h"

namespace {

absl::StatusOr<std::string> FixedAlarmId() { return "2c5ea4c0-4067-11e9-8bad-9b1deb4d3b7d"; }

template <typename Report>
void Exercise(const uint8_t* data, size_t size) {
  Report report;
  if (!report.ParseFromArray(data, static_cast<int>(size))) return;
  static const monitor::FakeClock* const clock =
      new monitor::FakeClock(absl::FromUnixSeconds(1721800900));
  monitor::intake::WriterContext context;
  context.clock = clock;
  context.zone = absl::FixedTimeZone(8 * 3600);
  context.new_alarm_id = &FixedAlarmId;
  std::vector<monitor::storage::Statement> statements;
  monitor::intake::BuildStatements(report, context, &statements);
  monitor::storage::BoundValues::LibpqParams params;
  for (const monitor::storage::Statement& statement : statements) {
    if (!monitor::storage::RefusalBeforeSending(statement).ok()) continue;
    statement.values().ToLibpq(&params);
  }
  (void)monitor::intake::JsonLogForm(report);
}

}  // namespace

// One entry per kind of report, in intake::Report's order, picked by the first byte.
using Exerciser = void (*)(const uint8_t*, size_t);
template <size_t... Kinds>
constexpr std::array<Exerciser, sizeof...(Kinds)> MakeKinds(std::index_sequence<Kinds...>) {
  return {&Exercise<std::variant_alternative_t<Kinds, monitor::intake::Report>>...};
}
constexpr std::array<Exerciser, monitor::intake::kReportKinds> kKinds =
    MakeKinds(std::make_index_sequence<monitor::intake::kReportKinds>());

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kKinds[data[0] % std::size(kKinds)](data + 1, size - 1);
  return 0;
}
