/*
 * Appends lines to one active log file and moves it aside when the next line would not fit. Write
 * does the whole job under mu_: it refuses over-long lines, opens the file when file_ is null,
 * rotates by size_, then appends. Open and Rotate can both lead to CreateNew, which renames an
 * existing file to a backup and starts an empty one. If opening or rotating fails, file_ stays
 * null and the next Write starts again at Open.
 */
#include "logging/rotating_file.h"

#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "common/path.h"

namespace monitor::logging {
namespace {

constexpr FileMode kFolderMode = 0744;
constexpr FileMode kNewFileMode = 0644;

// `status` with `context` before its text.
absl::Status WithContext(std::string_view context, const absl::Status& status) {
  std::string text(context);
  text.append(status.message().data(), status.message().size());
  return absl::Status(status.code(), text);
}

}  // namespace

// Members are initialised in declaration order: files_ copies the parameter and path_ reads it
// before cleanup_ moves from it. Declaring cleanup_ earlier would leave path_ built from
// moved-from strings.
RotatingFile::RotatingFile(LogFileSet files, const Clock& clock, int64_t max_size)
    : files_(files),
      clock_(clock),
      max_size_(max_size),
      path_(JoinPath(files.directory, files.file_name)),
      cleanup_(std::move(files), clock) {}

RotatingFile::~RotatingFile() {
  absl::MutexLock lock(&mu_);
  CloseFile();
}

void RotatingFile::WaitForCleanup() { cleanup_.WaitUntilIdle(); }

absl::Status RotatingFile::Write(std::string_view line) {
  absl::MutexLock lock(&mu_);
  const int64_t length = static_cast<int64_t>(line.size());
  if (length > max_size_) {
    return absl::InvalidArgumentError(
        absl::StrFormat("write length %d exceeds maximum file size %d", length, max_size_));
  }
  if (file_ == nullptr) {
    if (absl::Status opened = Open(line.size()); !opened.ok()) return opened;
  }
  // The line feed owed after a fragment counts too: with a maximum of 10, size 9 and a one-byte
  // line, 9 + 1 + 1 exceeds 10 and the file rotates. Filling it exactly does not.
  if (size_ + length + (cut_short_ ? 1 : 0) > max_size_) {
    if (absl::Status rotated = Rotate(); !rotated.ok()) return rotated;
  }
  // After a write cut short, the line starts on a line of its own, not glued to the fragment.
  std::string after_fragment;
  std::string_view data = line;
  if (cut_short_) {
    after_fragment.reserve(line.size() + 1);
    after_fragment.push_back('\n');
    after_fragment.append(line);
    data = after_fragment;
  }
  size_t written = 0;
  absl::Status appended = file_->Append(data, written);
  size_ += static_cast<int64_t>(written);
  // If nothing was written, the file ends as it did before, so the flag stands. If only the
  // leading line feed got in, the next line already starts cleanly and the flag is cleared.
  if (written > 0) cut_short_ = written < data.size() && data[written - 1] != '\n';
  return appended;
}

absl::Status RotatingFile::Open(size_t line_size) {
  cleanup_.Request();
  absl::StatusOr<std::optional<FileInfo>> info = StatFile(path_);
  if (!info.ok()) return WithContext("error getting log file info: ", info.status());
  if (!info->has_value()) return CreateNew();
  const int64_t size = (*info)->size;
  // Stricter than the check in Write: an existing file that this line would fill exactly is
  // rotated, not appended to.
  if (size + static_cast<int64_t>(line_size) >= max_size_) return Rotate();
  absl::StatusOr<std::unique_ptr<OutputFile>> file = OpenForAppend(path_);
  // A file that cannot be opened for appending is moved aside by CreateNew rather than blocking
  // the log.
  if (!file.ok()) return CreateNew();
  file_ = std::move(*file);
  size_ = size;
  cut_short_ = false;
  return absl::OkStatus();
}

absl::Status RotatingFile::Rotate() {
  CloseFile();
  if (absl::Status created = CreateNew(); !created.ok()) return created;
  cleanup_.Request();
  return absl::OkStatus();
}

absl::Status RotatingFile::CreateNew() {
  if (absl::Status made = MakeDirectories(files_.directory, kFolderMode); !made.ok()) {
    return WithContext("can't make directories for new logfile: ", made);
  }
  FileMode mode = kNewFileMode;
  // A stat that fails here counts as no file: nothing is renamed and the default mode is used.
  if (absl::StatusOr<std::optional<FileInfo>> existing = StatFile(path_);
      existing.ok() && existing->has_value()) {
    mode = (*existing)->mode;
    const std::string backup =
        JoinPath(files_.directory, BackupFileName(files_.file_name, clock_.Now()));
    // Returning on a failed rename keeps CreateOrTruncate below from wiping lines that were not
    // moved aside.
    if (absl::Status renamed = RenameFile(path_, backup); !renamed.ok()) {
      return WithContext("can't rename log file: ", renamed);
    }
  }
  absl::StatusOr<std::unique_ptr<OutputFile>> file = CreateOrTruncate(path_, mode);
  if (!file.ok()) return WithContext("can't open new logfile: ", file.status());
  file_ = std::move(*file);
  size_ = 0;
  cut_short_ = false;
  return absl::OkStatus();
}

void RotatingFile::CloseFile() { file_.reset(); }

}  // namespace monitor::logging
