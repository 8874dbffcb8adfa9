#include "intake/write_failure.h"

#include <new>
#include <string>

#include "absl/status/statusor.h"
#include "intake/json_log_form.h"
#include "logging/logger.h"

namespace monitor::intake {

void LogWriteFailure(const absl::Status& error, const google::protobuf::Message& report,
                     const std::source_location& where) {
  absl::StatusOr<std::string> json;
  try {
    json = JsonLogForm(report);
  } catch (const std::bad_alloc&) {
    json = absl::ResourceExhaustedError("no memory for the JSON form");
  }
  // Error line: the database's error, then the report's JSON form
  logging::ErrorAt(where, error.message(), json.ok() ? absl::string_view(*json) : "");
}

}  // namespace monitor::intake
