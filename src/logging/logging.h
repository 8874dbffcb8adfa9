#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "logging/backup_cleanup.h"
#include "logging/logger.h"
#include "logging/rotating_file.h"

namespace monitor::logging {

// Creates the process-wide logger that Log, Info and Error write to: lines go to
// `base_directory`/logs/app.log (rotated, compressed and pruned) and to standard output, in the
// local time zone. Cannot fail and touches no file; the folder and the file are made by the
// first entry. Called once, by the start-up sequence; later calls change nothing. The logger
// is never destroyed.
void CreateProcessLogger(const std::string& base_directory);

struct LoggerOptions {
  const Clock* clock = &Clock::Real();  // must outlive the logger
  absl::TimeZone zone = absl::LocalTimeZone();
  int stdout_fd = 1;
  int stderr_fd = 2;
  std::optional<LogFileSet> file;  // none: standard output only
  int64_t max_file_size = kMaxLogFileSize;
};

// Formats entries into lines and writes each line to the file output (when there is one), then
// to standard output, one write per output; a failure of either is reported as one
// "<time> write error: <text>" line on standard error and never reaches the caller.
//
// Log may be called from any thread at any time. No lock is held around an entry: the line is
// formed in a buffer of the calling thread, and each output serialises its own writes with a
// lock of its own (file, standard output, standard error).
class Logger final {
 public:
  explicit Logger(LoggerOptions options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, const std::source_location& where, std::string_view message);

  // Blocks until the file output's cleanup task has nothing in progress or queued.
  void WaitForCleanup();

 private:
  void ReportWriteFailure(absl::Time time, const absl::Status& file_status,
                          const absl::Status& stdout_status);

  const Clock& clock_;
  const absl::TimeZone zone_;
  const int stdout_fd_;
  const int stderr_fd_;
  const std::unique_ptr<RotatingFile> file_;  // null: no file output

  absl::Mutex stdout_mu_;
  absl::Mutex stderr_mu_;
};

}  // namespace monitor::logging
