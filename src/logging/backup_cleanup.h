#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/clock.h"

namespace monitor::logging {

// Where an active log file lives and how long its backups are kept.
struct LogFileSet {
  std::string directory;                          // the folder of the active file and its backups
  std::string file_name = "app.log";              // the active file
  int max_backups = 90;                           // a backup and its .gz form count once
  absl::Duration max_age = absl::Hours(30 * 24);  // judged by the time in a backup's name
};

// The name a backup of `file_name` gets when it is rotated at `time`, in UTC:
// "app.log" at 06:43:50.123 UTC on 20 July 2024 gives "app-2024-07-20T06-43-50.123.log".
std::string BackupFileName(std::string_view file_name, absl::Time time);

// A file name in the backup form of `file_name`, plain or with ".gz" appended.
struct BackupName {
  absl::Time time;  // the rotation time written in the name
  bool compressed;  // the name ends in ".gz"
};
// Reads `name` as a backup of `file_name`; nullopt for any other name, a time written another
// way included.
std::optional<BackupName> ParseBackupFileName(std::string_view name, std::string_view file_name);

// One cleanup run over `files.directory`: of the backups (plain files in the backup form), those
// beyond the `max_backups` newest and those older than `max_age` before `now` are deleted, the
// others that are not yet compressed are gzip-compressed and their plain form deleted. Any other
// file is left alone. Failures are silent: a backup that could not be compressed stays as it
// was, for a later run.
void RunCleanup(const LogFileSet& files, absl::Time now);

// Compresses `path` into `path` + ".gz" (gzip, default level, the source's permission bits) and
// then deletes `path`. On any failure the .gz written so far is deleted and `path` stays.
absl::Status CompressFile(const std::string& path);

// Runs cleanup on a background thread of its own, started by the first request. One run at a
// time: a request made during a run queues one more run, further requests add nothing.
// Request and WaitUntilIdle may be called from any thread. The destructor waits for the run in
// progress, drops a queued one and joins the thread.
class CleanupTask final {
 public:
  CleanupTask(LogFileSet files, const Clock& clock);
  ~CleanupTask();
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;

  void Request();

  // Blocks until no run is in progress or queued.
  void WaitUntilIdle();

 private:
  void Loop();

  const LogFileSet files_;
  const Clock& clock_;

  absl::Mutex mu_;
  bool queued_ ABSL_GUARDED_BY(mu_) = false;
  bool running_ ABSL_GUARDED_BY(mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

}  // namespace monitor::logging
