#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "common/file_system.h"

namespace monitor::spool {

// What the spool needs of the operating system: files read and written at given offsets, made
// durable, and the lock on its folder (the folder itself through common/file_system.h). One
// implementation per platform (spool_file_posix.cc, spool_file_windows.cc). Paths are UTF-8.
// Errors are common/file_system.h's SystemError: a full disk (or quota) is ResourceExhausted, so
// that the spool can tell "full" from "failed". Every function may be called from any thread; a
// file's reads may run beside its writes.

// A file open for reading and writing; closed when destroyed. Other programs may read it, and
// the spool may delete it while a reader still holds it open.
class SpoolFile {
 public:
  virtual ~SpoolFile() = default;

  // Reads up to `size` bytes at `offset` into `buffer`, fewer only at the end of the file.
  virtual absl::StatusOr<size_t> ReadAt(int64_t offset, char* buffer, size_t size) = 0;

  // Writes all of `data` at `offset`: one system write, more only when the system takes less
  // than all. `written` receives the number of bytes written, also when the write fails part way.
  virtual absl::Status WriteAt(int64_t offset, std::string_view data, size_t& written) = 0;

  // Puts the file's data, and the size that reaches it, on stable storage (fdatasync; on
  // Windows FlushFileBuffers).
  virtual absl::Status Sync() = 0;

  // Cuts the file to `size` bytes.
  virtual absl::Status Truncate(int64_t size) = 0;

  virtual absl::StatusOr<int64_t> Size() = 0;

  // When the file's data was last written.
  virtual absl::StatusOr<absl::Time> ModifiedTime() = 0;
};

// An exclusive hold on a spool folder for one process; dropped when destroyed, and by the system
// when the process ends, however it ends.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};

// Locks the file `lock` in `directory` (made when missing) exclusively, without waiting (flock on
// POSIX, LockFileEx on Windows), and writes the holder's process id in it. When another process
// (or another FolderLock of this one) holds it: FailedPrecondition, "spool folder <directory> is
// in use by process <id>", having written nothing.
absl::StatusOr<std::unique_ptr<FolderLock>> LockFolder(const std::string& directory);

// LockFolder's error for a folder held by another; `holder` is the text of its lock file.
absl::Status FolderInUse(const std::string& directory, std::string_view holder);

// Opens `path` for reading and writing; `create` makes it when it is missing.
absl::StatusOr<std::unique_ptr<SpoolFile>> OpenSpoolFile(const std::string& path, bool create);

}  // namespace monitor::spool
