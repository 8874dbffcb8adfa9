#include <cstdlib>

#include "common/environment.h"
#include "rpc/tls_platform.h"

namespace monitor::rpc {

void SetEnvironmentDefault(const char* name, const char* value) {
  // _putenv_s sets the C runtime's copy of the environment, which getenv reads, and the process's
  // environment block. An empty value cannot be set on Windows (it removes the variable), so
  // "set" means "set and non-empty" there.
  if (!EnvironmentVariable(name).has_value()) _putenv_s(name, value);
}

}  // namespace monitor::rpc
