// The working directory through the UTF-16 API: the C runtime's narrow getcwd gives texts in the
// ANSI code page, which cannot hold every path.

#include <windows.h>

#include <string>

#include "common/text_windows.h"
#include "host/process_environment.h"

namespace monitor::host {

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
