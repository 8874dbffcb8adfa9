#pragma once

#include <optional>
#include <string>

namespace monitor {

// The value of the process's environment variable `name` (UTF-8), or nullopt when it is not set.
// On Windows the environment is read as UTF-16 and converted, since the C runtime's getenv gives
// texts in the ANSI code page, which cannot hold every path. The environment must not be changed
// by another thread during the call.
std::optional<std::string> EnvironmentVariable(const std::string& name);

}  // namespace monitor
