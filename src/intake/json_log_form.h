#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "google/protobuf/message.h"

namespace monitor::intake {

// The compact JSON text of a report (or of any message of the monitor schema) as it stands in a
// write-failure log line: fields in field-number order, zero values left out, 64-bit integers
// unquoted, doubles in shortest round-trip form, strings escaped for safe embedding (<, >, &,
// U+2028 and U+2029 as \u escapes). Fails, with no text, when the message holds a double that is
// not a number or is infinite, since JSON has no form for it.
absl::StatusOr<std::string> JsonLogForm(const google::protobuf::Message& message);

}  // namespace monitor::intake
