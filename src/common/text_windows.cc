/*
 * Converts text between UTF-8 and UTF-16 through the Win32 API and turns system error codes into
 * UTF-8 messages. Each conversion calls the API twice, first for the length, then to fill a string
 * of that size. Both UTF-8 readers share one helper, differing in flags and in how failure is
 * reported.
 */
#include "common/text_windows.h"

#include <windows.h>

#include <climits>

namespace monitor {
namespace {

// Empty input returns early because MultiByteToWideChar fails on a zero length; nullopt is left
// for real failures and sizes beyond int.
std::optional<std::wstring> Convert(std::string_view utf8, DWORD flags) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return std::nullopt;
  const int in_size = static_cast<int>(utf8.size());
  const int out_size = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), in_size, nullptr, 0);
  if (out_size <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(out_size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, utf8.data(), in_size, wide.data(), out_size) !=
      out_size) {
    return std::nullopt;
  }
  return wide;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::optional<std::wstring> wide = Convert(utf8, 0);
  return wide ? *std::move(wide) : std::wstring();
}

std::optional<std::wstring> StrictUtf8ToWide(std::string_view utf8) {
  return Convert(utf8, MB_ERR_INVALID_CHARS);
}

std::string WideToUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return std::string();
  const int in_size = static_cast<int>(wide.size());
  const int out_size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), in_size, nullptr, 0, nullptr, nullptr);
  if (out_size <= 0) return std::string();
  std::string utf8(static_cast<size_t>(out_size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), in_size, utf8.data(), out_size, nullptr, nullptr);
  return utf8;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a pointer to its own allocation in
  // `buffer`, hence the cast.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Windows error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // `text` only views `buffer`, so it must be converted before LocalFree.
  std::string message = WideToUtf8(text);
  LocalFree(buffer);
  return message;
}

}  // namespace monitor
