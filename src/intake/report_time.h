#pragma once

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "storage/timestamp.h"

namespace monitor::intake {

// Reads a report's time text as an RFC 3339 date-time: "YYYY-MM-DD", an upper-case "T",
// "hh:mm:ss", an optional fraction after "." or "," (digits beyond the ninth are dropped), then
// "Z" or "+hh:mm" / "-hh:mm". Anything else, including a date or time out of range, gives
// storage::Timestamp::Zero(); reading never fails.
storage::Timestamp ParseReportTime(absl::string_view text);

// The wall-clock reading of `now` in `zone`, with that zone's offset at that instant.
storage::Timestamp ReportTimeIn(absl::Time now, absl::TimeZone zone);

}  // namespace monitor::intake
