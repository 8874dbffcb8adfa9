#include <windows.h>
// After windows.h, whose wincrypt.h names OpenSSL undoes.
#include <openssl/crypto.h>

#include <cstdlib>

#include "common/text_windows.h"
#include "rpc/tls_platform.h"

namespace monitor::rpc {

absl::Status ReadFileInto(const std::string& path, std::string& content) {
  // The UTF-16 API: the C runtime's narrow calls take paths in the ANSI code page.
  const HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return absl::NotFoundError("open " + path + ": " + SystemErrorText(GetLastError()));
  }
  char buffer[4096];
  absl::Status status;
  while (true) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      status = absl::UnavailableError("read " + path + ": " + SystemErrorText(GetLastError()));
      break;
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  CloseHandle(file);
  return status;
}

void SetEnvironmentDefault(const char* name, const char* value) {
  // _putenv_s sets the C runtime's copy of the environment, which getenv reads, and the process's
  // environment block. An empty value cannot be set on Windows (it removes the variable), so
  // "set" means "set and non-empty" there.
  if (std::getenv(name) == nullptr) _putenv_s(name, value);
}

}  // namespace monitor::rpc
