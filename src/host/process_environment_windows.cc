// The environment and the working directory through the UTF-16 API: the C runtime's narrow
// getenv and getcwd give texts in the ANSI code page, which cannot hold every path.

#include <windows.h>
// windows.h maps the name to GetEnvironmentVariableW; process_environment.h declares the
// portable one, which this file defines.
#undef GetEnvironmentVariable

#include <string>

#include "common/text_windows.h"
#include "host/process_environment.h"

namespace monitor::host {

std::optional<std::string> GetEnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = Utf8ToWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is both an empty value and a missing one; only the error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return WideToUtf8(value);
    }
    value.resize(length);  // The size needed, terminating null included.
  }
}

Result GetWorkingDirectory(std::string& directory) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data());
    if (length == 0) return Result::Error(SystemErrorText(GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      directory = WideToUtf8(path);
      return Result::Ok();
    }
    path.resize(length);  // The size needed, terminating null included.
  }
}

}  // namespace monitor::host
