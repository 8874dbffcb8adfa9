// Through the UTF-16 Win32 API: the C runtime's narrow calls take paths in the ANSI code page,
// which cannot hold every path.

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "common/file_system.h"
#include "common/path.h"
#include "common/text_windows.h"

namespace monitor {

// Creates, renames and deletes by UTF-8 path, widening each path just before the system call. A
// failed rename or delete passes its Win32 code here, which picks the absl status that callers can
// branch on and puts the operation, path and system message in its text.
absl::Status SystemError(uint32_t code, std::string_view operation, std::string_view path) {
  const DWORD error = static_cast<DWORD>(code);
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(SystemErrorText(error));
  switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return absl::ResourceExhaustedError(text);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return absl::NotFoundError(text);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return absl::PermissionDeniedError(text);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return absl::AlreadyExistsError(text);
    // Codes without a case, such as a sharing violation, end as Unavailable.
    default:
      return absl::UnavailableError(text);
  }
}

absl::Status MakeDirectories(const std::string& directory, FileMode) {
  std::error_code error;
  std::filesystem::create_directories(PathFromUtf8(directory), error);
  if (error) return absl::UnavailableError("mkdir " + directory + ": " + error.message());
  // create_directories may report no error when a plain file already has this name, so the outcome
  // is checked; ERROR_DIRECTORY then becomes Unavailable.
  if (!std::filesystem::is_directory(PathFromUtf8(directory), error)) {
    return SystemError(ERROR_DIRECTORY, "mkdir", directory);
  }
  return absl::OkStatus();
}

absl::Status RenameFile(const std::string& from, const std::string& to) {
  // Without the replace flag an existing target would fail the rename; write-through delays the
  // return until the move is on disk.
  if (MoveFileExW(Utf8ToWide(from).c_str(), Utf8ToWide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return absl::OkStatus();
  }
  return SystemError(GetLastError(), "rename", from + " " + to);
}

absl::Status RemoveFile(const std::string& path) {
  if (DeleteFileW(Utf8ToWide(path).c_str())) return absl::OkStatus();
  return SystemError(GetLastError(), "remove", path);
}

// Touches nothing; a rename's durability comes from RenameFile's write-through flag.
absl::Status SyncDirectory(const std::string&) { return absl::OkStatus(); }

}  // namespace monitor
