#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "logging/logger.h"

namespace monitor::logging {

// The text of a level as a line shows it: "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelText(Level level);

// Appends `time` as seen in `zone`, ISO 8601 with milliseconds (cut, not rounded) and the zone
// as "Z" at offset zero, else "+hhmm" / "-hhmm": 2025-03-04T09:15:02.481+0800.
void AppendTime(std::string& out, absl::Time time, const absl::TimeZone& zone);

// The caller as a line shows it: the last directory and the file name of `path`
// ("storage/writers.cc" for ".../src/storage/writers.cc"); the whole path when it holds no
// directory.
std::string_view ShortFileName(std::string_view path);

// Appends one log line: time, tab, level, tab, caller ("storage/writers.cc:57", or "undefined"
// when the position is unknown), tab, the message unchanged, line feed.
void AppendLine(std::string& out, absl::Time time, const absl::TimeZone& zone, Level level,
                const std::source_location& where, std::string_view message);

}  // namespace monitor::logging
