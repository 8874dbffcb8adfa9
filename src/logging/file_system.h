#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/file_system.h"

namespace monitor::logging {

// What the log output needs of the operating system: its files and the standard streams. One
// implementation per platform (file_system_posix.cc, file_system_windows.cc). Paths are UTF-8.
// Errors read "<operation> <path>: <the system's text>", as
//   open /srv/logs/app.log: Permission denied
// Every function may be called from any thread; a file object belongs to one thread at a time.

// Folders are made, and files renamed and removed, through common/file_system.h.
using monitor::FileMode;

// A file open for writing; closed when destroyed.
class OutputFile {
 public:
  virtual ~OutputFile() = default;

  // Writes all of `data`: one system write, more only when the system takes less than all.
  // `written` receives the number of bytes written, also when the write fails part way.
  virtual absl::Status Append(std::string_view data, size_t& written) = 0;

  // Closes the file and reports what the close reports; later calls change nothing.
  virtual absl::Status Close() = 0;
};

// A file open for reading from its start; closed when destroyed.
class InputFile {
 public:
  virtual ~InputFile() = default;

  // Reads up to `size` bytes into `buffer`; 0 at the end of the file.
  virtual absl::StatusOr<size_t> Read(char* buffer, size_t size) = 0;

  // The file's permission bits.
  virtual FileMode mode() const = 0;
};

struct FileInfo {
  int64_t size = 0;
  FileMode mode = 0;
};

// Opens the existing file `path` for writing at its end: every Append lands at the end, also
// when another writer has appended meanwhile.
absl::StatusOr<std::unique_ptr<OutputFile>> OpenForAppend(const std::string& path);

// Creates `path`, or empties it when it exists, for writing; a new file gets `mode`.
absl::StatusOr<std::unique_ptr<OutputFile>> CreateOrTruncate(const std::string& path,
                                                             FileMode mode);

absl::StatusOr<std::unique_ptr<InputFile>> OpenForReading(const std::string& path);

// The size and permission bits of `path`; nullopt when nothing is there.
absl::StatusOr<std::optional<FileInfo>> StatFile(const std::string& path);

// Writes all of `data` to the standard stream `fd` (1 standard output, 2 standard error; tests
// give pipes), named `name` in errors. On a Windows console the UTF-8 text is written as Unicode,
// so that it displays whatever the console's code page.
absl::Status WriteToStream(int fd, std::string_view data, std::string_view name);

}  // namespace monitor::logging
