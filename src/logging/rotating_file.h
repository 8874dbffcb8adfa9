#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "common/clock.h"
#include "logging/backup_cleanup.h"
#include "logging/file_system.h"

namespace monitor::logging {

// 10 megabytes of 1,048,576 bytes.
inline constexpr int64_t kMaxLogFileSize = 10 * 1024 * 1024;

// A log file that is moved aside to a UTC-named backup before a line would take it past
// `max_size`, with its backups pruned and compressed by a CleanupTask of its own.
//
// Nothing is touched before the first Write: that one creates the folder (0744) and the file
// (0644, or the mode of the file it replaces; on Windows, which has no such bits, both take the
// access rules of their folder) as needed. The active file is closed before it is moved aside,
// since Windows does not move a file that is open. Write may be called from any thread;
// one lock covers a whole Write (size check, open, rotation, write), so lines are never torn or
// split by a rotation. Lock order: this file's lock, then the cleanup task's.
class RotatingFile final {
 public:
  RotatingFile(LogFileSet files, const Clock& clock, int64_t max_size = kMaxLogFileSize);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `line` whole, or not at all when it is longer than the maximum size or no file can
  // be opened; a write the system cuts short leaves a fragment, and the next line then begins
  // after a line feed of its own. The error text is the one an operator sees on standard error.
  absl::Status Write(std::string_view line);

  // Blocks until no cleanup run is in progress or queued (for tests and benchmarks).
  void WaitForCleanup();

  const std::string& path() const { return path_; }

 private:
  absl::Status Open(size_t line_size) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status Rotate() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status CreateNew() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CloseFile() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const LogFileSet files_;
  const Clock& clock_;
  const int64_t max_size_;
  const std::string path_;
  CleanupTask cleanup_;

  absl::Mutex mu_;
  std::unique_ptr<OutputFile> file_ ABSL_GUARDED_BY(mu_);  // null: no file open
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;
  // The file ends in the start of a line whose write was cut short (a full disk, the file size
  // limit): the next line is written after a line feed.
  bool cut_short_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace monitor::logging
