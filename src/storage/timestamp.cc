/*
 * Converts a Timestamp to an absl::Time or to the text bound for PostgreSQL, with FormatTimestamp
 * a wrapper that runs AppendTimestamp on an empty string.
 */
#include "storage/timestamp.h"

#include <cstdlib>

#include "absl/strings/str_format.h"

namespace monitor::storage {
namespace {

// PostgreSQL reads a UTC offset in a timestamp's text only below 16 hours either way.
constexpr int32_t kMaxOffsetInText = 16 * 3600 - 1;

}  // namespace

// The offset is subtracted because the reading runs ahead of UTC by it: 12:00 at 7200 seconds is
// 10:00 UTC.
absl::Time Timestamp::instant() const {
  return absl::FromCivil(civil, absl::UTCTimeZone()) - absl::Seconds(offset_seconds) +
         absl::Nanoseconds(nanos);
}

std::string FormatTimestamp(const Timestamp& time) {
  std::string out;
  AppendTimestamp(time, &out);
  return out;
}

void AppendTimestamp(const Timestamp& given, std::string* out) {
  // An offset PostgreSQL cannot read is bound as the same instant in UTC.
  const Timestamp time =
      std::abs(given.offset_seconds) <= kMaxOffsetInText
          ? given
          : Timestamp{given.civil - given.offset_seconds, given.nanos, /*offset_seconds=*/0};
  int64_t year = time.civil.year();
  bool before_christ = year <= 0;
  // There is no year 0 in BC counting, so 0 becomes 1 BC and -4 becomes 5 BC.
  if (before_christ) year = 1 - year;
  absl::StrAppendFormat(out, "%04d-%02d-%02d %02d:%02d:%02d", year, time.civil.month(),
                        time.civil.day(), time.civil.hour(), time.civil.minute(),
                        time.civil.second());
  if (time.nanos != 0) {
    std::string fraction = absl::StrFormat("%09d", time.nanos);
    // A nonzero digit exists here, as nanos is not 0: 5,000,000 gives "005000000", then "005".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out->push_back('.');
    out->append(fraction);
  }
  if (time.offset_seconds == 0) {
    out->push_back('Z');
  } else {
    // The sign is written separately, so -5400 gives "-01:30".
    int32_t offset = std::abs(time.offset_seconds);
    out->push_back(time.offset_seconds < 0 ? '-' : '+');
    absl::StrAppendFormat(out, "%02d:%02d", offset / 3600, offset / 60 % 60);
    if (offset % 60 != 0) absl::StrAppendFormat(out, ":%02d", offset % 60);
  }
  if (before_christ) out->append(" BC");
}

}  // namespace monitor::storage
