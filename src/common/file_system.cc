/*
 * Lists a folder through the error-code forms of std::filesystem, so that its failures come back
 * as a status and not as an exception.
 */
#include "common/file_system.h"

#include <filesystem>
#include <system_error>

#include "common/path.h"

// What std::filesystem serves alike on every platform.

namespace monitor {

absl::StatusOr<std::vector<std::string>> ListDirectory(const std::string& directory) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(PathFromUtf8(directory), error), end;
       !error && it != end; it.increment(error)) {
    names.push_back(Utf8FromPath(it->path().filename()));
  }
  // A failed step also ends the loop; names already gathered are then dropped.
  if (error) return absl::UnavailableError("list " + directory + ": " + error.message());
  return names;
}

}  // namespace monitor
