#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace monitor::test {

// For tests: a fresh folder under the system's temporary folder, removed with everything in it
// when this object goes. Readable by other users (PostgreSQL's own user reads files put here).
class TempDirectory final {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "monitor-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                              std::error_code(errno, std::generic_category()));
    }
    path_ = std::filesystem::path(pattern).lexically_normal().string();
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` under the folder (making folders on the way); returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::filesystem::path path = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

 private:
  std::string path_;
};

}  // namespace monitor::test
