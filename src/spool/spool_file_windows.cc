// The spool's files through the UTF-16 Win32 API: the C runtime's narrow calls take paths in the
// ANSI code page, which cannot hold every path.

#include <windows.h>

#include <climits>
#include <string>
#include <utility>

#include "common/file_system.h"
#include "common/path.h"
#include "common/text_windows.h"
#include "spool/spool_file.h"

namespace monitor::spool {
namespace {

// Splits a file offset into the two 32-bit halves that the Win32 calls take: kLockedByte, 2 to the
// power 40, becomes Offset 0 and OffsetHigh 256. The handles here are opened without
// FILE_FLAG_OVERLAPPED, so the structure only carries the offset and the calls still return when
// the transfer is done.
OVERLAPPED At(int64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return overlapped;
}

// One call takes a 32-bit count. A plain cast would turn 4 GiB into 0, which the loops in ReadAt
// and WriteAt take for the end of the file or a full disk. Capped, 3 GiB goes as 2,147,483,647
// bytes and then 1,073,741,825.
DWORD Chunk(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<DWORD>(size); }

// Owns its handle until Release, which leaves INVALID_HANDLE_VALUE behind so that the destructor
// closes nothing. LockFolder relies on both.
class WindowsSpoolFile final : public SpoolFile {
 public:
  WindowsSpoolFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsSpoolFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }

  // Hands the handle over, to be closed by the caller.
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

  absl::StatusOr<size_t> ReadAt(int64_t offset, char* buffer, size_t size) override {
    size_t done = 0;
    while (done < size) {
      OVERLAPPED overlapped = At(offset + static_cast<int64_t>(done));
      DWORD n = 0;
      if (!ReadFile(handle_, buffer + done, Chunk(size - done), &n, &overlapped)) {
        const DWORD error = GetLastError();
        // With an offset given, a read that starts at or past the end fails with this error
        // instead of succeeding with 0 bytes. It is the normal end: the bytes of earlier turns are
        // still returned.
        if (error == ERROR_HANDLE_EOF) break;
        return SystemError(error, "read", path_);
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  absl::Status WriteAt(int64_t offset, std::string_view data, size_t& written) override {
    written = 0;
    while (written < data.size()) {
      OVERLAPPED overlapped = At(offset + static_cast<int64_t>(written));
      DWORD n = 0;
      if (!WriteFile(handle_, data.data() + written, Chunk(data.size() - written), &n,
                     &overlapped)) {
        return SystemError(GetLastError(), "write", path_);
      }
      // A write that succeeds without taking a byte would otherwise repeat without end.
      if (n == 0) return SystemError(ERROR_DISK_FULL, "write", path_);
      written += n;
    }
    return absl::OkStatus();
  }

  absl::Status Sync() override {
    if (!FlushFileBuffers(handle_)) return SystemError(GetLastError(), "sync", path_);
    return absl::OkStatus();
  }

  absl::Status Truncate(int64_t size) override {
    // Sets the end directly, where SetEndOfFile would need the file pointer moved there first.
    FILE_END_OF_FILE_INFO info = {};
    info.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &info, sizeof(info))) {
      return SystemError(GetLastError(), "truncate", path_);
    }
    return absl::OkStatus();
  }

  absl::StatusOr<int64_t> Size() override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) return SystemError(GetLastError(), "stat", path_);
    return static_cast<int64_t>(size.QuadPart);
  }

  absl::StatusOr<absl::Time> ModifiedTime() override {
    FILETIME written;
    if (!GetFileTime(handle_, nullptr, nullptr, &written)) {
      return SystemError(GetLastError(), "stat", path_);
    }
    // 100-nanosecond intervals since 1601-01-01, which is 11644473600 seconds before 1970.
    const int64_t ticks =
        static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    // For example, 116444736010000000 ticks leave 10,000,000, times 100 nanoseconds: one second
    // after the start of 1970.
    return absl::FromUnixNanos((ticks - int64_t{116444736000000000}) * 100);
  }

 private:
  HANDLE handle_;
  const std::string path_;
};

// The byte LockFolder locks: far past the process id, since a locked range cannot be read by
// another process on Windows.
constexpr int64_t kLockedByte = int64_t{1} << 40;

class WindowsFolderLock final : public FolderLock {
 public:
  explicit WindowsFolderLock(HANDLE handle) : handle_(handle) {}
  // Closing the handle drops the lock.
  ~WindowsFolderLock() override { CloseHandle(handle_); }

 private:
  const HANDLE handle_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<FolderLock>> LockFolder(const std::string& directory) {
  const std::string path = JoinPath(directory, "lock");
  const HANDLE handle = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError(GetLastError(), "open", path);
  WindowsSpoolFile file(handle, path);  // closes the handle unless released below
  OVERLAPPED locked = At(kLockedByte);
  // The locked byte may lie past the end of the file, and locking it does not lengthen the file.
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &locked)) {
    const DWORD error = GetLastError();
    // Either of these two means that another handle holds the byte; other errors are returned as
    // they are.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return SystemError(error, "lock", path);
    }
    char holder[32];
    // The id lies outside the locked byte, so it can be read while the lock is held. A failed read
    // gives an empty text, and FolderInUse then names no process.
    absl::StatusOr<size_t> n = file.ReadAt(0, holder, sizeof(holder));
    return FolderInUse(directory, std::string_view(holder, n.ok() ? *n : 0));
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  size_t written = 0;
  // Reached only with the lock held, so no live holder's id is erased. If this or the write fails,
  // the return closes the handle and so drops the lock.
  absl::Status status = file.Truncate(0);
  if (status.ok()) status = file.WriteAt(0, pid, written);
  if (!status.ok()) return status;
  // Without Release, the destructor of file would close the handle on return and end the lock just
  // taken.
  return std::make_unique<WindowsFolderLock>(file.Release());
}

absl::StatusOr<std::unique_ptr<SpoolFile>> OpenSpoolFile(const std::string& path, bool create) {
  // FILE_SHARE_DELETE: a finished segment may be deleted while a reader still holds it.
  const HANDLE handle =
      CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemError(GetLastError(), "open", path);
  return std::make_unique<WindowsSpoolFile>(handle, path);
}

}  // namespace monitor::spool
