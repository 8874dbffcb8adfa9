#include "common/console_windows.h"

#include <windows.h>

#include <climits>
#include <mutex>
#include <string>

#include "common/console.h"
#include "common/text_windows.h"

namespace monitor {
namespace {

// Serialises the lines of all threads, so that a line written in several pieces (a long line,
// or a console that takes less than asked) is never interleaved with another.
std::mutex& OutputMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

void WriteLine(DWORD which, std::string_view line) {
  HANDLE handle = GetStdHandle(which);
  // A service has no standard handles; its lines go nowhere.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(OutputMutex());
  WriteText(handle, text);  // Nowhere left to report a console that cannot be written.
}

}  // namespace

unsigned long WriteText(void* handle, std::string_view text) {
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    // UTF-16, so the Chinese texts display whatever the code page.
    const std::wstring wide = Utf8ToWide(text);
    const wchar_t* data = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      const DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
      if (!WriteConsoleW(handle, data, chunk, &written, nullptr)) return GetLastError();
      if (written == 0) return ERROR_WRITE_FAULT;
      data += written;
      left -= written;
    }
    return ERROR_SUCCESS;
  }
  // WriteFile rather than the C runtime, whose text mode would turn a line feed into CR LF.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > INT_MAX ? INT_MAX : static_cast<DWORD>(left);
    if (!WriteFile(handle, data, chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    data += written;
    left -= written;
  }
  return ERROR_SUCCESS;
}

void PrintLine(std::string_view line) { WriteLine(STD_OUTPUT_HANDLE, line); }
void PrintErrorLine(std::string_view line) { WriteLine(STD_ERROR_HANDLE, line); }

}  // namespace monitor
