#include "intake/write_failure.h"

#include <new>
#include <string>

#include "absl/status/statusor.h"
#include "intake/json_log_form.h"
#include "logging/logger.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

void LogWriteFailure(const absl::Status& error, const google::protobuf::Message& report,
                     const std::source_location& where) {
  absl::StatusOr<std::string> json;
  try {
    json = JsonLogForm(report);
  } catch (const std::bad_alloc&) {
    json = absl::ResourceExhaustedError("no memory for the JSON form");
  }
  const absl::string_view report_json = json.ok() ? absl::string_view(*json) : "";
  if (storage::IsOutcomeUnknown(error)) {
    // Error line: outcome unknown, the report may be stored
    logging::ErrorAt(where, kOutcomeUnknownText, error.message(), report_json);
  } else {
    // Error line: the database's error, then the report's JSON form
    logging::ErrorAt(where, error.message(), report_json);
  }
}

}  // namespace monitor::intake
