/*
 * Turns report time text into a storage timestamp, and a clock instant into the same form for a
 * given zone. Parsing moves one shared position from left to right through date, time, fraction
 * and offset, and a step that does not match ends it with no value. Field ranges are checked once
 * the whole text has been read, and the public function turns a missing value into the zero
 * timestamp.
 */
#include "intake/report_time.h"

#include <cstdlib>
#include <optional>

namespace monitor::intake {

using storage::Timestamp;
namespace {

// Reads `count` decimal digits at `*pos`, advancing past them.
std::optional<int> Digits(absl::string_view text, size_t* pos, int count) {
  // The subtraction cannot wrap: the position moves only past characters already checked to exist,
  // so it never exceeds the size.
  if (text.size() - *pos < static_cast<size_t>(count)) return std::nullopt;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[*pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  *pos += count;
  return value;
}

bool Expect(absl::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

std::optional<Timestamp> Parse(absl::string_view text) {
  size_t pos = 0;
  auto year = Digits(text, &pos, 4);
  if (!year || !Expect(text, &pos, '-')) return std::nullopt;
  auto month = Digits(text, &pos, 2);
  if (!month || !Expect(text, &pos, '-')) return std::nullopt;
  auto day = Digits(text, &pos, 2);
  if (!day || !Expect(text, &pos, 'T')) return std::nullopt;
  auto hour = Digits(text, &pos, 2);
  if (!hour || !Expect(text, &pos, ':')) return std::nullopt;
  auto minute = Digits(text, &pos, 2);
  if (!minute || !Expect(text, &pos, ':')) return std::nullopt;
  auto second = Digits(text, &pos, 2);
  if (!second) return std::nullopt;

  int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are passed over without rounding, which keeps nanos below one billion and
      // within int32_t.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads 5, then eight tens make it 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  if (Expect(text, &pos, 'Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto offset_hours = Digits(text, &pos, 2);
    if (!offset_hours || !Expect(text, &pos, ':')) return std::nullopt;
    auto offset_minutes = Digits(text, &pos, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    // Seconds east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // A day past the end of its month would be carried into the next month: refuse it.
  absl::CivilDay date(*year, *month, *day);
  // 2023-02-29 becomes March 1, so its month no longer matches.
  if (date.month() != *month || date.day() != *day) return std::nullopt;

  // The civil time stays as written; the offset is stored beside it, not applied.
  return Timestamp{absl::CivilSecond(*year, *month, *day, *hour, *minute, *second), nanos, offset};
}

}  // namespace

Timestamp ParseReportTime(absl::string_view text) {
  return Parse(text).value_or(Timestamp::Zero());
}

Timestamp ReportTimeIn(absl::Time now, absl::TimeZone zone) {
  absl::TimeZone::CivilInfo info = zone.At(now);
  absl::Duration fraction = info.subsecond;
  return Timestamp{info.cs, static_cast<int32_t>(absl::ToInt64Nanoseconds(fraction)), info.offset};
}

}  // namespace monitor::intake
