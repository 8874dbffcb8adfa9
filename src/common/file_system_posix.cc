/*
 * Carries out folder and file operations with POSIX calls and turns their failures into statuses.
 * Each function hands the errno of its failed call to SystemError, which picks the status code and
 * builds the message. Since later calls may overwrite errno, it is saved first wherever another
 * call comes in between.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_system.h"

namespace monitor {

absl::Status SystemError(uint32_t code, std::string_view operation, std::string_view path) {
  const int error = static_cast<int>(code);
  std::string text(operation);
  text.append(" ").append(path).append(": ").append(std::strerror(error));
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return absl::ResourceExhaustedError(text);
    case ENOENT:
      return absl::NotFoundError(text);
    case EACCES:
    case EPERM:
    case EROFS:
      return absl::PermissionDeniedError(text);
    case EEXIST:
      return absl::AlreadyExistsError(text);
    default:
      return absl::UnavailableError(text);
  }
}

absl::Status MakeDirectories(const std::string& directory, FileMode mode) {
  struct stat info;
  if (::stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return absl::OkStatus();
    // stat succeeded and left no errno, so the fitting code is supplied by hand.
    return SystemError(ENOTDIR, "mkdir", directory);
  }
  const size_t slash = directory.find_last_of('/');
  // Parents come first: "/a/b/c" recurses to "/a/b", then "/a", where the slash at position 0 ends
  // it. A relative name without a slash ends it too.
  if (slash != std::string::npos && slash > 0) {
    if (absl::Status parent = MakeDirectories(directory.substr(0, slash), mode); !parent.ok()) {
      return parent;
    }
  }
  if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) == 0) return absl::OkStatus();
  // Saved because the stat below may replace it.
  const int error = errno;
  // Made meanwhile by someone else is fine; a dangling link or a file in its place is not.
  if (error == EEXIST && ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return absl::OkStatus();
  }
  return SystemError(error, "mkdir", directory);
}

absl::Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return absl::OkStatus();
  return SystemError(errno, "rename", from + " " + to);
}

absl::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return absl::OkStatus();
  return SystemError(errno, "remove", path);
}

absl::Status SyncDirectory(const std::string& directory) {
  // O_DIRECTORY makes the open fail on anything but a folder.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno, "open", directory);
  int result;
  // A signal can interrupt fsync before it is done, so EINTR means another try.
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // Meaningful only when fsync failed; close could change it.
  const int error = errno;
  ::close(fd);
  if (result != 0) return SystemError(error, "sync", directory);
  return absl::OkStatus();
}

}  // namespace monitor
