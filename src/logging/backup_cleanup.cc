/*
 * Names, recognises, compresses and deletes the rotated backups of a log file. CleanupTask runs
 * this on its own thread: Request sets a flag, Loop picks it up and calls RunCleanup, which lists
 * the folder, sorts the backups by the time in their names, and deletes or compresses them. Names
 * are the sole record of a backup's age, so BackupFileName and ParseBackupFileName must stay exact
 * inverses. The task's flags and thread handle are shared under one mutex, which is released while
 * files are being worked on.
 */
#include "logging/backup_cleanup.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "common/path.h"
#include "common/thread_name.h"
#include "logging/file_system.h"

namespace monitor::logging {
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";
// "2024-07-20T06-43-50.123"
constexpr size_t kTimeTextLength = 23;

// "app.log" -> {"app", ".log"}: the extension starts at the last dot of the name.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view file_name) {
  // A name without a dot has an empty extension, and ".log" has an empty stem. Both parts are
  // views into the argument and must not outlive it.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {file_name, {}};
  return {file_name.substr(0, dot), file_name.substr(dot)};
}

// Reads `count` decimal digits at `text[at]`; -1 if any is not a digit.
int ReadDigits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<absl::Time> ParseTimeText(std::string_view text) {
  // The exact length is checked first, which keeps every fixed position read below within the
  // text.
  if (text.size() != kTimeTextLength) return std::nullopt;
  static constexpr std::pair<size_t, char> kPunctuation[] = {{4, '-'},  {7, '-'},  {10, 'T'},
                                                             {13, '-'}, {16, '-'}, {19, '.'}};
  for (const auto& [at, c] : kPunctuation) {
    if (text[at] != c) return std::nullopt;
  }
  const int year = ReadDigits(text, 0, 4), month = ReadDigits(text, 5, 2),
            day = ReadDigits(text, 8, 2), hour = ReadDigits(text, 11, 2),
            minute = ReadDigits(text, 14, 2), second = ReadDigits(text, 17, 2),
            millis = ReadDigits(text, 20, 3);
  // A single failed field makes the minimum -1, so one test covers all seven.
  if (std::min({year, month, day, hour, minute, second, millis}) < 0) return std::nullopt;
  const absl::CivilSecond civil(year, month, day, hour, minute, second);
  // CivilSecond normalises out-of-range fields (month 13, 31 June); such a name is no backup.
  if (civil.year() != year || civil.month() != month || civil.day() != day ||
      civil.hour() != hour || civil.minute() != minute || civil.second() != second) {
    return std::nullopt;
  }
  // CivilSecond holds whole seconds, so the milliseconds are added afterwards; three digits can't
  // exceed 999 and need no range check.
  return absl::FromCivil(civil, absl::UTCTimeZone()) + absl::Milliseconds(millis);
}

struct BackupFile {
  std::string name;
  BackupName parsed;
};

}  // namespace

std::string BackupFileName(std::string_view file_name, absl::Time time) {
  const auto [stem, extension] = SplitExtension(file_name);
  std::string name(stem);
  name.push_back('-');
  // %E3S always writes three decimals, which keeps the time at the 23 characters the parser
  // demands. UTC avoids the hour that local time repeats when daylight saving ends.
  name.append(absl::FormatTime("%Y-%m-%dT%H-%M-%E3S", time, absl::UTCTimeZone()));
  name.append(extension);
  return name;
}

std::optional<BackupName> ParseBackupFileName(std::string_view name, std::string_view file_name) {
  const auto [stem, extension] = SplitExtension(file_name);
  const bool compressed = name.ends_with(kCompressedSuffix);
  if (compressed) name.remove_suffix(kCompressedSuffix.size());
  // For "app.log" the length must be 3 + 1 + 23 + 4 = 31, after any ".gz" is removed. Testing it
  // first keeps name[stem.size()] in range and stops the stem and extension from overlapping. The
  // active file, 7 characters long, never matches.
  if (name.size() != stem.size() + 1 + kTimeTextLength + extension.size() ||
      !name.starts_with(stem) || name[stem.size()] != '-' || !name.ends_with(extension)) {
    return std::nullopt;
  }
  const std::optional<absl::Time> time =
      ParseTimeText(name.substr(stem.size() + 1, kTimeTextLength));
  if (!time.has_value()) return std::nullopt;
  return BackupName{*time, compressed};
}

absl::Status CompressFile(const std::string& path) {
  const std::string gz_path = path + std::string(kCompressedSuffix);
  // The source is opened before the .gz is created, so a missing or unreadable source leaves no
  // empty .gz behind.
  absl::StatusOr<std::unique_ptr<InputFile>> in = OpenForReading(path);
  if (!in.ok()) return in.status();
  absl::StatusOr<std::unique_ptr<OutputFile>> out = CreateOrTruncate(gz_path, (*in)->mode());
  if (!out.ok()) return out.status();

  z_stream stream{};
  // 15 + 16: the largest window, wrapped as a gzip stream.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    out->reset();
    RemoveFile(gz_path).IgnoreError();
    return absl::InternalError(absl::StrCat("compress ", path, ": cannot start zlib"));
  }
  absl::Status status;
  std::vector<char> input(64 * 1024), output(64 * 1024);
  bool finished = false;
  while (status.ok() && !finished) {
    absl::StatusOr<size_t> n = (*in)->Read(input.data(), input.size());
    if (!n.ok()) {
      status = n.status();
      break;
    }
    // A read of zero bytes means end of file, and Z_FINISH then makes zlib write out what it still
    // holds plus the gzip trailer. An empty source therefore still becomes a valid .gz.
    const int flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(*n);
    // A completely filled output buffer means zlib may have more to give, so deflate runs again
    // until room is left over. By then it has also consumed the whole input block, and the buffer
    // can be refilled.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      const int result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) {
        status = absl::InternalError(absl::StrCat("compress ", path, ": zlib stream error"));
        break;
      }
      size_t written = 0;
      status = (*out)->Append(std::string_view(output.data(), output.size() - stream.avail_out),
                              written);
      if (result == Z_STREAM_END) finished = true;
    } while (status.ok() && stream.avail_out == 0);
  }
  // Reached after success and failure alike, because the loop leaves by break and not by return;
  // otherwise zlib's state would leak.
  deflateEnd(&stream);
  // Both closed before a file is deleted: Windows does not delete a file that is open.
  in->reset();
  // Closing can be what reveals a failed write, so its result decides whether the source may go.
  // An earlier error is kept, as it is nearer the cause.
  if (absl::Status closed = (*out)->Close(); !closed.ok() && status.ok()) status = closed;
  out->reset();
  if (status.ok()) status = RemoveFile(path);
  if (!status.ok()) RemoveFile(gz_path).IgnoreError();
  return status;
}

void RunCleanup(const LogFileSet& files, absl::Time now) {
  std::error_code error;
  std::filesystem::directory_iterator listing(PathFromUtf8(files.directory), error);
  if (error) return;
  std::vector<BackupFile> backups;
  // Stepping with an error code: a folder that fails partway through ends the run, never the
  // process.
  for (const std::filesystem::directory_iterator end; listing != end; listing.increment(error)) {
    const std::filesystem::directory_entry& entry = *listing;
    // is_regular_file follows a link to its target, so the separate symlink test is what keeps
    // links out. If the type can't be read, the call returns false and the entry is skipped.
    std::error_code entry_error;
    // Only plain files: folders, links and anything else are never touched.
    if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error)) continue;
    std::string name = Utf8FromPath(entry.path().filename());
    std::optional<BackupName> parsed = ParseBackupFileName(name, files.file_name);
    if (parsed.has_value()) backups.push_back({std::move(name), *parsed});
  }
  // A failed step also ends the loop, so this test tells a broken listing from a finished one;
  // nothing is deleted or compressed on the strength of a partial list.
  if (error) return;
  // Newest first, so that counting from the front keeps the most recent backups.
  std::sort(backups.begin(), backups.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.parsed.time > b.parsed.time; });

  // A backup and its .gz form share the time in their names and count once.
  std::vector<std::string> to_delete, to_compress;
  const absl::Time oldest_kept = now - files.max_age;
  int distinct = 0;
  std::optional<absl::Time> previous;
  for (const BackupFile& backup : backups) {
    // With max_backups at 2 and backups from 12:00 (plain and .gz), 11:00 and 10:00, the count
    // runs 1, 1, 2, 3 and only the 10:00 one is deleted. `previous` starts empty, so the first
    // backup always counts.
    if (backup.parsed.time != previous) ++distinct;
    previous = backup.parsed.time;
    // Either limit is enough to delete. A backup exactly max_age old is kept, since the comparison
    // is strict.
    if (distinct > files.max_backups || backup.parsed.time < oldest_kept) {
      to_delete.push_back(backup.name);
    } else if (!backup.parsed.compressed) {
      to_compress.push_back(backup.name);
    }
  }
  // Deletion comes first because compressing needs extra space: a plain file and its .gz exist
  // side by side until the .gz is complete. One failure doesn't stop the remaining files.
  for (const std::string& name : to_delete) {
    RemoveFile(JoinPath(files.directory, name)).IgnoreError();
  }
  for (const std::string& name : to_compress) {
    CompressFile(JoinPath(files.directory, name)).IgnoreError();
  }
}

CleanupTask::CleanupTask(LogFileSet files, const Clock& clock)
    : files_(std::move(files)), clock_(clock) {}

CleanupTask::~CleanupTask() {
  std::thread thread;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    // The handle is moved out under the lock but joined outside it. Loop needs the mutex to see
    // stopping_ and to finish a run, so joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

void CleanupTask::Request() {
  absl::MutexLock lock(&mu_);
  // A flag, not a counter: five requests during one run lead to one further run. It is set before
  // the thread starts, so the new thread finds work at once.
  queued_ = true;
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had right now: the run stays queued and the next request tries again.
  }
}

void CleanupTask::WaitUntilIdle() {
  absl::MutexLock lock(&mu_);
  // absl::Mutex re-evaluates this condition when the lock is released, so code that changes the
  // flags has nothing to signal.
  mu_.Await(absl::Condition(
      +[](CleanupTask* task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(task->mu_) {
        // Without a thread nothing would ever run the queued request.
        return task->stopping_ || !task->thread_.joinable() || (!task->queued_ && !task->running_);
      },
      this));
}

void CleanupTask::Loop() {
  NameThisThread("log-cleanup");
  absl::MutexLock lock(&mu_);
  while (true) {
    mu_.Await(absl::Condition(
        +[](CleanupTask* task)
             ABSL_EXCLUSIVE_LOCKS_REQUIRED(task->mu_) { return task->stopping_ || task->queued_; },
        this));
    // Stopping is tested before the queued flag is consumed, which is how a queued run gets
    // dropped at destruction.
    if (stopping_) return;
    // Cleared before the run, so a request arriving during it queues another. running_ is set
    // under the same lock hold, so WaitUntilIdle can't catch a moment when both flags are false
    // and the run hasn't begun.
    queued_ = false;
    running_ = true;
    // Released so that Request doesn't block while files are compressed. It must be taken again
    // before the loop goes on, because the flags need it and the MutexLock unlocks on return.
    mu_.Unlock();
    RunCleanup(files_, clock_.Now());
    mu_.Lock();
    running_ = false;
  }
}

}  // namespace monitor::logging
