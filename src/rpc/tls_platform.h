#pragma once

#include <string>

#include "absl/status/status.h"

namespace monitor::rpc {

// What the TLS set-up needs of the operating system, one implementation per platform
// (tls_platform_posix.cc, tls_platform_windows.cc).

// Appends the bytes of the file `path` (UTF-8) to `content`. The buffers read through are wiped,
// since the file may hold a private key. Errors read "open <path>: <the system's text>" or
// "read <path>: ...". Safe to call from any thread.
absl::Status ReadFileInto(const std::string& path, std::string& content);

// Sets the environment variable `name` to `value` unless it is set already. Call before any
// other thread exists: the environment is not safe to change while another thread reads it.
void SetEnvironmentDefault(const char* name, const char* value);

}  // namespace monitor::rpc
