/*
 * Builds the text of log lines by appending to a string the caller owns, so what it already holds
 * stays in front. AppendLine puts the time, level, caller and message in order, using the other
 * functions for the first three. Nothing is kept between calls.
 */
#include "logging/line_format.h"

#include <cstdint>
#include <cstdlib>

#include "absl/strings/str_cat.h"

namespace monitor::logging {
namespace {

// Appends `value` as exactly `width` decimal digits; `value` is in [0, 10^width).
void AppendDigits(std::string& out, int64_t value, int width) {
  // Room for four digits, so `width` must not exceed 4. They are filled from the last backwards,
  // with zeros in front: 7 at width 3 gives "007".
  char digits[4];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value cast to Level that matches no enumerator.
  return "UNKNOWN";
}

void AppendTime(std::string& out, absl::Time time, const absl::TimeZone& zone) {
  // The offset is the one in force at this instant, so daylight saving time is included.
  const absl::TimeZone::CivilInfo info = zone.At(time);
  const int64_t year = info.cs.year();
  // AppendDigits can show neither a sign nor a fifth digit, so other years are written at their
  // natural length.
  if (year >= 0 && year <= 9999) {
    AppendDigits(out, year, 4);
  } else {
    absl::StrAppend(&out, year);
  }
  out.push_back('-');
  AppendDigits(out, info.cs.month(), 2);
  out.push_back('-');
  AppendDigits(out, info.cs.day(), 2);
  out.push_back('T');
  AppendDigits(out, info.cs.hour(), 2);
  out.push_back(':');
  AppendDigits(out, info.cs.minute(), 2);
  out.push_back(':');
  AppendDigits(out, info.cs.second(), 2);
  out.push_back('.');
  // The subsecond is in [0s, 1s), so whole milliseconds cut towards zero.
  AppendDigits(out, absl::ToInt64Milliseconds(info.subsecond), 3);
  if (info.offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(info.offset < 0 ? '-' : '+');
  // The sign is already written, so the division works on the magnitude: -12600 s is 210 minutes,
  // giving "-0330". Seconds of an offset are dropped.
  const int minutes = std::abs(info.offset) / 60;
  AppendDigits(out, minutes / 60 % 100, 2);
  AppendDigits(out, minutes % 60, 2);
}

std::string_view ShortFileName(std::string_view path) {
  // Scans back twice: `last` stops where the file name begins, `start` where the directory before
  // it begins. In "src/storage/writers.cc" they are 12 and 4, leaving "storage/writers.cc".
  size_t last = path.size();
  while (last > 0 && !IsSeparator(path[last - 1])) --last;
  if (last == 0) return path;  // No directory at all.
  size_t start = last - 1;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return path.substr(start);
}

void AppendLine(std::string& out, absl::Time time, const absl::TimeZone& zone, Level level,
                const std::source_location& where, std::string_view message) {
  AppendTime(out, time, zone);
  out.push_back('\t');
  out.append(LevelText(level));
  out.push_back('\t');
  const char* file = where.file_name();
  // A default-constructed source_location has an empty file name.
  if (file == nullptr || *file == '\0') {
    out.append("undefined");
  } else {
    out.append(ShortFileName(file));
    out.push_back(':');
    absl::StrAppend(&out, where.line());
  }
  out.push_back('\t');
  out.append(message);
  out.push_back('\n');
}

}  // namespace monitor::logging
