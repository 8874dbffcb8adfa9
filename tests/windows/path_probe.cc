// UTF-8 paths on Windows, under Wine: the program keeps paths as UTF-8, and common/path.h must
// reach the files they name, Chinese folder names included, where the C runtime's narrow calls
// would take the ANSI code page. Prints each failure and ends with status 1 when there is one.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/path.h"
#include "common/text_windows.h"

namespace {

int failures = 0;

void Expect(bool ok, const std::string& what) {
  if (ok) return;
  std::printf("FAIL: %s\n", what.c_str());
  ++failures;
}

}  // namespace

int wmain() {
  std::wstring temp(MAX_PATH + 1, L'\0');
  temp.resize(GetTempPathW(static_cast<DWORD>(temp.size()), temp.data()));
  const std::string base = monitor::JoinPath(monitor::WideToUtf8(temp), "监控 日志");
  const std::wstring wide_base = temp + L"监控 日志";

  // Round trips, and texts that do not convert are replaced rather than thrown at.
  Expect(monitor::Utf8FromPath(monitor::PathFromUtf8(base)) == base, "round trip of " + base);
  Expect(monitor::PathFromUtf8(base).native() == wide_base, "UTF-16 form of " + base);
  Expect(monitor::PathFromUtf8("\xff").native() == L"\xfffd", "invalid UTF-8 replaced");
  Expect(monitor::Utf8FromPath(std::filesystem::path(L"\xd800")) == "\xef\xbf\xbd",
         "unpaired surrogate replaced");
  Expect(monitor::JoinPath("C:\\srv\\监控", "..\\logs") == "C:\\srv\\logs", "JoinPath with ..");

  // A file written through the UTF-8 path is the one the UTF-16 name finds, and reads back.
  std::error_code ignored;
  std::filesystem::remove_all(wide_base, ignored);
  std::filesystem::create_directories(monitor::PathFromUtf8(base), ignored);
  const std::string file = monitor::JoinPath(base, "config.yaml");
  if (std::FILE* out = monitor::OpenFile(file, "wb")) {
    std::fputs("monitor:\n", out);
    std::fclose(out);
  }
  Expect(GetFileAttributesW((wide_base + L"\\config.yaml").c_str()) != INVALID_FILE_ATTRIBUTES,
         "file made through " + file);
  char text[32] = {};
  if (std::FILE* in = monitor::OpenFile(file, "rb")) {
    text[std::fread(text, 1, sizeof text - 1, in)] = '\0';
    std::fclose(in);
  }
  Expect(std::string(text) == "monitor:\n", "read back through " + file);
  std::filesystem::remove_all(wide_base, ignored);

  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}
