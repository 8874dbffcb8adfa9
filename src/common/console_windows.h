#pragma once

#include <string_view>

namespace monitor {

// Writes all of `text` (UTF-8) to the Windows file `handle` (a HANDLE): as Unicode when it is a
// console, so that it displays whatever the console's code page, else as the bytes themselves
// (a line feed stays a line feed). Returns 0 (ERROR_SUCCESS) or the Win32 error of the write that
// failed. Windows only; callers serialise their writes to one handle.
unsigned long WriteText(void* handle, std::string_view text);

}  // namespace monitor
