/*
 * Relies on setenv's overwrite flag of 0, which keeps even an empty existing value.
 */
#include <cstdlib>

#include "rpc/tls_platform.h"

namespace monitor::rpc {

void SetEnvironmentDefault(const char* name, const char* value) {
  ::setenv(name, value, /*overwrite=*/0);
}

}  // namespace monitor::rpc
