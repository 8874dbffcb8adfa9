#include "spool/spool_file.h"

#include <filesystem>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "common/path.h"

// The folder functions that std::filesystem serves alike on every platform, and the text of a
// folder in use.

namespace monitor::spool {

absl::Status MakeDirectories(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(PathFromUtf8(directory), error);
  if (error) return absl::UnavailableError("mkdir " + directory + ": " + error.message());
  if (!std::filesystem::is_directory(PathFromUtf8(directory), error)) {
    return absl::FailedPreconditionError("mkdir " + directory + ": not a folder");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> ListDirectory(const std::string& directory) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(PathFromUtf8(directory), error), end;
       !error && it != end; it.increment(error)) {
    names.push_back(Utf8FromPath(it->path().filename()));
  }
  if (error) return absl::UnavailableError("list " + directory + ": " + error.message());
  return names;
}

absl::Status FolderInUse(const std::string& directory, std::string_view holder) {
  uint64_t pid = 0;
  const absl::string_view text =
      absl::StripAsciiWhitespace(absl::string_view(holder.data(), holder.size()));
  // The holder writes its id just after it takes the lock: it may not be there yet.
  if (!absl::SimpleAtoi(text, &pid)) {
    return absl::FailedPreconditionError(
        absl::StrCat("spool folder ", directory, " is in use by another process"));
  }
  return absl::FailedPreconditionError(
      absl::StrCat("spool folder ", directory, " is in use by process ", pid));
}

}  // namespace monitor::spool
