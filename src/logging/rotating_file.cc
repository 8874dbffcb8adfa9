#include "logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "common/path.h"
#include "logging/system_error.h"

namespace monitor::logging {
namespace {

constexpr mode_t kFolderMode = 0744;
constexpr mode_t kNewFileMode = 0644;

// Creates `directory` and every missing parent with `mode`.
absl::Status MakeDirectories(const std::string& directory, mode_t mode) {
  struct stat info;
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return absl::OkStatus();
    return SystemError(ENOTDIR, "", "mkdir", directory);
  }
  const size_t slash = directory.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (absl::Status parent = MakeDirectories(directory.substr(0, slash), mode); !parent.ok()) {
      return parent;
    }
  }
  if (::mkdir(directory.c_str(), mode) == 0) return absl::OkStatus();
  const int error = errno;
  // Made meanwhile by someone else is fine; a dangling link or a file in its place is not.
  if (error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return absl::OkStatus();
  }
  return SystemError(error, "", "mkdir", directory);
}

}  // namespace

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
  if (fd_ < 0) {
    if (absl::Status opened = Open(line.size()); !opened.ok()) return opened;
  }
  if (size_ + length > max_size_) {
    if (absl::Status rotated = Rotate(); !rotated.ok()) return rotated;
  }
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "", "write", path_);
    }
    size_ += written;
    line.remove_prefix(static_cast<size_t>(written));
  }
  return absl::OkStatus();
}

absl::Status RotatingFile::Open(size_t line_size) {
  cleanup_.Request();
  struct stat info;
  if (::stat(path_.c_str(), &info) != 0) {
    if (errno == ENOENT) return CreateNew();
    return SystemError(errno, "error getting log file info: ", "stat", path_);
  }
  if (info.st_size + static_cast<int64_t>(line_size) >= max_size_) return Rotate();
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return CreateNew();
  fd_ = fd;
  size_ = info.st_size;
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
    return absl::Status(made.code(),
                        absl::StrCat("can't make directories for new logfile: ", made.message()));
  }
  mode_t mode = kNewFileMode;
  struct stat info;
  if (::stat(path_.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    const std::string backup =
        JoinPath(files_.directory, BackupFileName(files_.file_name, clock_.Now()));
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return SystemError(errno, "can't rename log file: ", "rename",
                         absl::StrCat(path_, " ", backup));
    }
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SystemError(errno, "can't open new logfile: ", "open", path_);
  fd_ = fd;
  size_ = 0;
  return absl::OkStatus();
}

void RotatingFile::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace monitor::logging
