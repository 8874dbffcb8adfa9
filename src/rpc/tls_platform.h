#pragma once

namespace monitor::rpc {

// What the TLS set-up needs of the operating system, one implementation per platform
// (tls_platform_posix.cc, tls_platform_windows.cc).

// Sets the environment variable `name` to `value` unless it is set already. Call before any
// other thread exists: the environment is not safe to change while another thread reads it.
void SetEnvironmentDefault(const char* name, const char* value);

}  // namespace monitor::rpc
