#pragma once

#include <optional>
#include <string>

#include "host/result.h"

namespace monitor::host {

// The process's environment and working directory as the entry point reads them, in UTF-8.
// Each platform supplies its own implementation (process_environment_posix.cc, *_windows.cc).

// The value of the environment variable `name`, or nullopt when it is not set.
std::optional<std::string> GetEnvironmentVariable(const std::string& name);

// The current working directory in `directory`, or the operating system's error.
Result GetWorkingDirectory(std::string& directory);

}  // namespace monitor::host
