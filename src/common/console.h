#pragma once

#include <string_view>

namespace monitor {

// Writes `line` and one line feed to standard output as a single write: UTF-8 bytes when the
// output is a file or a pipe, Unicode text when it is a Windows console (so Chinese texts
// display whatever the console's code page). Safe to call from any thread.
void PrintLine(std::string_view line);

// The same on standard error.
void PrintErrorLine(std::string_view line);

}  // namespace monitor
