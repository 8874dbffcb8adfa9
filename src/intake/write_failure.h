#pragma once

#include <source_location>

#include "absl/status/status.h"
#include "google/protobuf/message.h"

namespace monitor::intake {

// The write-failure rule: one Error line, logged as coming from `where` (the failed statement's
// writer line), whose message is the error's text directly followed by the JSON log form of the
// whole report, or the error's text alone when the report has no JSON form (or there is no
// memory to make it). When the error's outcome is unknown (storage::IsOutcomeUnknown: the
// statement reached the connection and no answer came back), its text begins with
// kOutcomeUnknownText: the report may be stored, and replaying the line could store it twice.
inline constexpr char kOutcomeUnknownText[] = "outcome unknown, the report may be stored: ";
void LogWriteFailure(const absl::Status& error, const google::protobuf::Message& report,
                     const std::source_location& where);

}  // namespace monitor::intake
