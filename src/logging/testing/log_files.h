#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_directory.h"
#include "gtest/gtest.h"

namespace monitor::logging::test {

using monitor::test::TempDirectory;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The decompressed contents of the gzip file at `path`; fails the test if it is no valid gzip
// stream.
inline std::string ReadGzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return "";
  std::string contents;
  char buffer[64 * 1024];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) contents.append(buffer, n);
  EXPECT_EQ(n, 0) << "corrupt gzip stream in " << path;
  EXPECT_EQ(gzclose(file), Z_OK) << path;
  return contents;
}

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The names in `directory`, sorted.
inline std::vector<std::string> ListNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file opened for writing that stands in for standard output or standard error.
class CaptureFile {
 public:
  explicit CaptureFile(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    EXPECT_GE(fd_, 0) << path_;
  }
  ~CaptureFile() { ::close(fd_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  int fd() const { return fd_; }
  std::string Contents() const { return ReadFile(path_); }

 private:
  std::string path_;
  int fd_;
};

}  // namespace monitor::logging::test
