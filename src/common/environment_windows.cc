#include <windows.h>

#include "common/environment.h"
#include "common/text_windows.h"

namespace monitor {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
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

}  // namespace monitor
