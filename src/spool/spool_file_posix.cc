/*
 * Gives the spool positioned reads and writes, syncs and a folder lock on POSIX descriptors.
 * OpenSpoolFile and LockFolder open a descriptor and hand it to an object whose destructor closes
 * it, which for the lock also ends the hold. Reads, writes, syncs and truncations interrupted by a
 * signal are tried again; other failures become a SystemError that names the path.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_system.h"
#include "common/path.h"
#include "spool/spool_file.h"

namespace monitor::spool {
namespace {

// pread and pwrite take their offset as an argument and leave the descriptor's own position alone,
// so a read beside a write shares no changing state here.
class PosixSpoolFile final : public SpoolFile {
 public:
  PosixSpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixSpoolFile() override { ::close(fd_); }

  absl::StatusOr<size_t> ReadAt(int64_t offset, char* buffer, size_t size) override {
    size_t done = 0;
    while (done < size) {
      // Asks for what is still missing: with 60 of 100 bytes read, the next call wants 40 at
      // offset + 60.
      const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError(errno, "read", path_);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  absl::Status WriteAt(int64_t offset, std::string_view data, size_t& written) override {
    written = 0;
    while (written < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + written, data.size() - written,
                                 static_cast<off_t>(offset + written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError(errno, "write", path_);
      }
      // A regular file takes less than all only when its disk is full; the next write says so.
      if (n == 0) return SystemError(ENOSPC, "write", path_);
      written += static_cast<size_t>(n);
    }
    return absl::OkStatus();
  }

  absl::Status Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return SystemError(errno, "sync", path_);
    }
    return absl::OkStatus();
  }

  absl::Status Truncate(int64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return SystemError(errno, "truncate", path_);
    }
    return absl::OkStatus();
  }

  absl::StatusOr<int64_t> Size() override {
    struct stat info;
    if (::fstat(fd_, &info) != 0) return SystemError(errno, "stat", path_);
    return static_cast<int64_t>(info.st_size);
  }

  absl::StatusOr<absl::Time> ModifiedTime() override {
    struct stat info;
    if (::fstat(fd_, &info) != 0) return SystemError(errno, "stat", path_);
    return absl::TimeFromTimespec(info.st_mtim);
  }

 private:
  const int fd_;
  const std::string path_;
};

class PosixFolderLock final : public FolderLock {
 public:
  explicit PosixFolderLock(int fd) : fd_(fd) {}
  // Closing the descriptor drops the lock.
  ~PosixFolderLock() override { ::close(fd_); }

 private:
  const int fd_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<FolderLock>> LockFolder(const std::string& directory) {
  const std::string path = JoinPath(directory, "lock");
  // No O_TRUNC: until the lock is taken, the id in the file may be that of a live holder.
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold the
  // lock after this process closes its own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError(errno, "open", path);
  int result;
  while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    // Saved first, since pread and close may overwrite errno.
    const int error = errno;
    char holder[32];
    const ssize_t n = error == EWOULDBLOCK ? ::pread(fd, holder, sizeof(holder), 0) : 0;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return FolderInUse(directory, std::string_view(holder, n > 0 ? static_cast<size_t>(n) : 0));
    }
    return SystemError(error, "lock", path);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied before the write, or a shorter id would leave the tail of a longer one: 678 written
  // over 12345 would leave a 5 on a second line, and FolderInUse could not parse the text.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    return SystemError(error, "write", path);
  }
  return std::make_unique<PosixFolderLock>(fd);
}

absl::StatusOr<std::unique_ptr<SpoolFile>> OpenSpoolFile(const std::string& path, bool create) {
  // Without O_EXCL or O_TRUNC, create opens an existing file with its content kept.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return SystemError(errno, "open", path);
  return std::make_unique<PosixSpoolFile>(fd, path);
}

}  // namespace monitor::spool
