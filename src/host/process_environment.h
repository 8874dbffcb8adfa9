#pragma once

#include <string>

#include "host/result.h"

namespace monitor::host {

// The process's working directory as the entry point reads it, in UTF-8 (its environment:
// common/environment.h). Each platform supplies its own implementation
// (process_environment_posix.cc, *_windows.cc).

// The current working directory in `directory`, or the operating system's error.
Result GetWorkingDirectory(std::string& directory);

}  // namespace monitor::host
