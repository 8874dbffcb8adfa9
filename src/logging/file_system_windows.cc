// The log output's files through the UTF-16 Win32 API: the C runtime's narrow calls take paths in
// the ANSI code page, which cannot hold every path, and its text mode would turn a line feed into
// CR LF. Windows files have no permission bits: the modes asked for are ignored, and new files
// take the access rules of their folder.

#include <windows.h>
// io.h maps C runtime descriptors to handles.
#include <io.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "common/console_windows.h"
#include "common/file_system.h"
#include "common/path.h"
#include "common/text_windows.h"
#include "logging/file_system.h"

namespace monitor::logging {
namespace {

// Other programs may read the log files, and rename or delete them, while they are open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WindowsOutputFile final : public OutputFile {
 public:
  WindowsOutputFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsOutputFile() override { Close().IgnoreError(); }

  absl::Status Append(std::string_view data, size_t& written) override {
    written = 0;
    while (!data.empty()) {
      DWORD n = 0;
      const DWORD chunk = data.size() > INT_MAX ? INT_MAX : static_cast<DWORD>(data.size());
      if (!WriteFile(handle_, data.data(), chunk, &n, nullptr)) {
        return SystemError(GetLastError(), "write", path_);
      }
      if (n == 0) return SystemError(ERROR_WRITE_FAULT, "write", path_);
      written += n;
      data.remove_prefix(n);
    }
    return absl::OkStatus();
  }

  absl::Status Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return absl::OkStatus();
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!closed) return SystemError(GetLastError(), "close", path_);
    return absl::OkStatus();
  }

 private:
  HANDLE handle_;
  const std::string path_;
};

class WindowsInputFile final : public InputFile {
 public:
  WindowsInputFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsInputFile() override { CloseHandle(handle_); }

  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    DWORD n = 0;
    const DWORD chunk = size > INT_MAX ? INT_MAX : static_cast<DWORD>(size);
    if (!ReadFile(handle_, buffer, chunk, &n, nullptr)) {
      return SystemError(GetLastError(), "read", path_);
    }
    return static_cast<size_t>(n);
  }

  FileMode mode() const override { return 0; }

 private:
  const HANDLE handle_;
  const std::string path_;
};

absl::StatusOr<HANDLE> Open(const std::string& path, DWORD access, DWORD disposition) {
  const HANDLE handle = CreateFileW(Utf8ToWide(path).c_str(), access, kShareAll, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError(GetLastError(), "open", path);
  return handle;
}

}  // namespace

absl::StatusOr<std::unique_ptr<OutputFile>> OpenForAppend(const std::string& path) {
  // Append access alone: the system puts every write at the end of the file.
  absl::StatusOr<HANDLE> handle = Open(path, FILE_APPEND_DATA, OPEN_EXISTING);
  if (!handle.ok()) return handle.status();
  return std::make_unique<WindowsOutputFile>(*handle, path);
}

absl::StatusOr<std::unique_ptr<OutputFile>> CreateOrTruncate(const std::string& path, FileMode) {
  absl::StatusOr<HANDLE> handle = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!handle.ok()) return handle.status();
  return std::make_unique<WindowsOutputFile>(*handle, path);
}

absl::StatusOr<std::unique_ptr<InputFile>> OpenForReading(const std::string& path) {
  absl::StatusOr<HANDLE> handle = Open(path, GENERIC_READ, OPEN_EXISTING);
  if (!handle.ok()) return handle.status();
  return std::make_unique<WindowsInputFile>(*handle, path);
}

absl::StatusOr<std::optional<FileInfo>> StatFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return SystemError(error, "stat", path);
  }
  const int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileInfo{.size = size, .mode = 0};
}

absl::Status WriteToStream(int fd, std::string_view data, std::string_view name) {
  // The process's standard handles, which a service does not have; other descriptors (a test's
  // pipe) through the C runtime.
  HANDLE handle = fd == 1   ? GetStdHandle(STD_OUTPUT_HANDLE)
                  : fd == 2 ? GetStdHandle(STD_ERROR_HANDLE)
                            : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return SystemError(ERROR_INVALID_HANDLE, "write", name);
  }
  if (const DWORD error = WriteText(handle, data); error != ERROR_SUCCESS) {
    return SystemError(error, "write", name);
  }
  return absl::OkStatus();
}

}  // namespace monitor::logging
