/*
 * Copies the value getenv finds, keeping an empty one apart from an unset one.
 */
#include <cstdlib>

#include "common/environment.h"

namespace monitor {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace monitor
