#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace monitor {

// What the server's files need of the operating system besides the files themselves (the log's
// in logging/file_system.h, the spool's in spool/spool_file.h), and the one way its errors read:
// "<operation> <path>: <the system's text>". One implementation per platform
// (file_system_posix.cc, file_system_windows.cc). Paths are UTF-8. Thread-safe.

// Permission bits of the files and folders made. Windows files have none: there they are
// ignored (reported as 0), and a new file or folder takes the access rules of its folder.
using FileMode = uint32_t;

// The system's error `code` (errno on POSIX, GetLastError() on Windows) met by `operation` on
// `path`: ResourceExhausted for a full disk or quota, NotFound for a missing file or folder,
// PermissionDenied for access refused or a read-only file system, AlreadyExists, and Unavailable
// for every other failure.
absl::Status SystemError(uint32_t code, std::string_view operation, std::string_view path);

// Makes the folder `directory` and every missing parent with `mode` (less the umask). A folder
// that exists, or is made meanwhile by someone else, is fine; a file in its place is not.
absl::Status MakeDirectories(const std::string& directory, FileMode mode = 0777);

// The names of the entries of `directory` (no "." or "..").
absl::StatusOr<std::vector<std::string>> ListDirectory(const std::string& directory);

// Moves `from` to `to`, replacing a file at `to`. `from` must not be open in this process.
absl::Status RenameFile(const std::string& from, const std::string& to);

absl::Status RemoveFile(const std::string& path);

// Puts the folder's entries (files made, renamed or deleted in it) on stable storage. POSIX needs
// this for a new file to survive a crash; on Windows the file system journals them and this does
// nothing.
absl::Status SyncDirectory(const std::string& directory);

}  // namespace monitor
