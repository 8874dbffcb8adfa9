#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// Conversions between the UTF-8 texts the program keeps and the UTF-16 texts of the Windows API.
// Windows only. Safe to call from any thread.

// Converts `utf8`, replacing each invalid sequence with U+FFFD. For display only.
std::wstring Utf8ToWide(std::string_view utf8);

// Converts `utf8`; nullopt when it is not valid UTF-8. For texts that are stored.
std::optional<std::wstring> StrictUtf8ToWide(std::string_view utf8);

// Converts `wide`, replacing each unpaired surrogate with U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

// The system's message for the Win32 error `code` (a DWORD), without its line end.
std::string SystemErrorText(unsigned long code);

}  // namespace monitor
