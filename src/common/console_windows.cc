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

// Writes a console as UTF-16 text, so the Chinese texts display whatever the code page.
void WriteToConsole(HANDLE handle, std::string_view line) {
  std::wstring text = Utf8ToWide(line);
  text.push_back(L'\n');
  const wchar_t* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
    if (!WriteConsoleW(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

// Writes a file or a pipe as UTF-8 bytes with a single line feed. WriteFile rather than the C
// runtime, whose text mode would turn the line feed into CR LF.
void WriteBytes(HANDLE handle, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = left > INT_MAX ? INT_MAX : static_cast<DWORD>(left);
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

void WriteLine(DWORD which, std::string_view line) {
  HANDLE handle = GetStdHandle(which);
  // A service has no standard handles; its lines go nowhere.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::lock_guard<std::mutex> lock(OutputMutex());
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    WriteToConsole(handle, line);
  } else {
    WriteBytes(handle, line);
  }
}

}  // namespace

void PrintLine(std::string_view line) { WriteLine(STD_OUTPUT_HANDLE, line); }
void PrintErrorLine(std::string_view line) { WriteLine(STD_ERROR_HANDLE, line); }

}  // namespace monitor
