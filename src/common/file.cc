#include "common/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/path.h"
#include "common/text.h"

namespace monitor {
namespace {

std::string FailureText(std::string_view what, const std::string& path, int error) {
  std::string text(what);
  text.append(" ").append(EscapeControlCharacters(path)).append(": ").append(std::strerror(error));
  return text;
}

}  // namespace

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::FILE* file = OpenFile(path, "rb");
  if (file == nullptr) return absl::NotFoundError(FailureText("open", path, errno));
  // Unbuffered: fread reads into `content` itself.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::error_code ignored;
  const std::uintmax_t length = std::filesystem::file_size(PathFromUtf8(path), ignored);
  std::string content;
  // One byte more than the file holds, so that the read which meets its end needs no new room.
  content.resize(ignored || length >= content.max_size() ? 4096 : length + 1);
  size_t used = 0;
  while (true) {
    if (used == content.size()) content.resize(content.size() * 2);
    const size_t n = std::fread(content.data() + used, 1, content.size() - used, file);
    used += n;
    if (n == 0 || std::feof(file) || std::ferror(file)) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) return absl::UnavailableError(FailureText("read", path, error));
  content.resize(used);
  return content;
}

}  // namespace monitor
