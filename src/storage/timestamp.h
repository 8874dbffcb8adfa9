#pragma once

#include <cstdint>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace monitor::storage {

// An instant as a wall-clock reading together with the UTC offset it was read at. Reports name
// their time with the agent's offset, and the row must receive that same offset, so the value is
// kept as the agent wrote it rather than converted to UTC.
struct Timestamp {
  absl::CivilSecond civil;  // the wall-clock reading at `offset_seconds`
  int32_t nanos = 0;        // fraction of the second, 0 to 999,999,999
  int32_t offset_seconds = 0;

  // 0001-01-01 00:00:00 UTC: the time of a report whose time text cannot be read.
  static Timestamp Zero() { return Timestamp{absl::CivilSecond(1, 1, 1, 0, 0, 0), 0, 0}; }

  // The instant this reading names.
  absl::Time instant() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The bound form of a timestamp: "YYYY-MM-DD hh:mm:ss", up to nine fraction digits after "."
// (trailing zeros dropped, none when the fraction is zero), then "Z" for a zero offset or
// "+hh:mm" / "-hh:mm" (with ":ss" when the offset has seconds). An offset of 16 hours or more,
// which PostgreSQL refuses in a timestamp's text, is bound as the same instant in UTC. Year 0,
// which RFC 3339 allows and PostgreSQL knows only as 1 BC, is written as year 1 followed by " BC".
std::string FormatTimestamp(const Timestamp& time);
void AppendTimestamp(const Timestamp& time, std::string* out);

}  // namespace monitor::storage
