#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_system.h"
#include "logging/file_system.h"

namespace monitor::logging {
namespace {

// Owns fd_, which is -1 once the file has been closed.
class PosixOutputFile final : public OutputFile {
 public:
  PosixOutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A destructor cannot report a failed close; a caller who needs that result calls Close first.
  ~PosixOutputFile() override { Close().IgnoreError(); }

  absl::Status Append(std::string_view data, size_t& written) override {
    written = 0;
    while (!data.empty()) {
      // A write may take only part of the data. If 6 of 10 bytes are taken and the next call
      // fails, `written` is 6 and the error is returned.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // Interrupted before any byte was taken, so repeating the call writes nothing twice.
        if (errno == EINTR) continue;
        return SystemError(errno, "write", path_);
      }
      written += static_cast<size_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }

  absl::Status Close() override {
    if (fd_ < 0) return absl::OkStatus();
    const int result = ::close(fd_);
    // Given up even when the close failed: the system may already have reused the number, and a
    // second close could hit another thread's file.
    fd_ = -1;
    if (result != 0) return SystemError(errno, "close", path_);
    return absl::OkStatus();
  }

 private:
  int fd_;
  const std::string path_;
};

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(int fd, FileMode mode, std::string path)
      : fd_(fd), mode_(mode), path_(std::move(path)) {}
  ~PosixInputFile() override { ::close(fd_); }

  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      // Returns after one successful read, which may be shorter than asked; 0 passes through as
      // the end of the file.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SystemError(errno, "read", path_);
    }
  }

  FileMode mode() const override { return mode_; }

 private:
  const int fd_;
  const FileMode mode_;
  const std::string path_;
};

absl::StatusOr<std::unique_ptr<OutputFile>> OpenOutput(const std::string& path, int flags,
                                                       FileMode mode) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts. The mode matters only with
  // O_CREAT, and the process's umask is taken off it.
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SystemError(errno, "open", path);
  return std::make_unique<PosixOutputFile>(fd, path);
}

}  // namespace

absl::StatusOr<std::unique_ptr<OutputFile>> OpenForAppend(const std::string& path) {
  // Without O_CREAT a missing file is an error, and the mode of 0 goes unused.
  return OpenOutput(path, O_APPEND, 0);
}

absl::StatusOr<std::unique_ptr<OutputFile>> CreateOrTruncate(const std::string& path,
                                                             FileMode mode) {
  // O_TRUNC empties an existing file but leaves its permission bits as they were.
  return OpenOutput(path, O_CREAT | O_TRUNC, mode);
}

absl::StatusOr<std::unique_ptr<InputFile>> OpenForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno, "open", path);
  struct stat info;
  // Asks the open descriptor, not the path, so the mode belongs to the file being read even if the
  // path is renamed meanwhile.
  if (::fstat(fd, &info) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return SystemError(error, "stat", path);
  }
  return std::make_unique<PosixInputFile>(fd, info.st_mode & 07777, path);
}

absl::StatusOr<std::optional<FileInfo>> StatFile(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // stat follows links, so a link whose target is missing also counts as nothing there.
    if (errno == ENOENT) return std::nullopt;
    return SystemError(errno, "stat", path);
  }
  return FileInfo{.size = info.st_size, .mode = info.st_mode & 07777};
}

absl::Status WriteToStream(int fd, std::string_view data, std::string_view name) {
  // The same loop as in Append, but the descriptor belongs to the caller and stays open.
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "write", name);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return absl::OkStatus();
}

}  // namespace monitor::logging
