/*
 * Sorts failures by what the status alone carries: the SQLSTATE is parsed back out of the message
 * text, while the unknown-outcome mark is a payload beside it.
 */
#include "storage/statement_runner.h"

#include <string>

#include "absl/strings/cord.h"

namespace monitor::storage {
namespace {

constexpr absl::string_view kOutcomeUnknown = "type.monitor/storage.OutcomeUnknown";

}  // namespace

bool NotAWritablePrimary(absl::string_view sqlstate) {
  return sqlstate == "25006" || sqlstate == "40001";
}

bool DatabaseUnavailable(const absl::Status& error) {
  if (absl::IsUnavailable(error) || absl::IsFailedPrecondition(error)) return true;
  const std::string state = SqlState(error);
  return state.starts_with("08") || state.starts_with("53") || state == "57P01" ||
         state == "57P02" || state == "57P03" || NotAWritablePrimary(state);
}

std::string SqlState(const absl::Status& error) {
  // ResultError's form: "... (SQLSTATE xxxxx)" at the end of the message.
  constexpr absl::string_view kMark = "(SQLSTATE ";
  const absl::string_view message = error.message();
  // The last mark counts, so the same words quoted earlier in the message do not mislead.
  const size_t at = message.rfind(kMark);
  // The 6 is five code characters and ")": "(SQLSTATE 23505)" has 10 + 6 = 16 characters and just
  // passes.
  if (at == absl::string_view::npos || message.size() < at + kMark.size() + 6) return "";
  return std::string(message.substr(at + kMark.size(), 5));
}

absl::Status OutcomeUnknown(absl::Status error) {
  // The payload is empty because only its presence is tested.
  if (!error.ok()) error.SetPayload(kOutcomeUnknown, absl::Cord());
  return error;
}

bool IsOutcomeUnknown(const absl::Status& error) {
  return error.GetPayload(kOutcomeUnknown).has_value();
}

}  // namespace monitor::storage
