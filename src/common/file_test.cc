/*
 * Checks ReadFile on real files and EnvironmentVariable on the process's own environment. The
 * ReadFileTest cases write through a fresh temporary folder, then compare the returned bytes or
 * the status with what they expect. The tests need a Linux system, for /proc, setenv and the
 * system's error texts.
 */
#include "common/file.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/environment.h"
#include "common/testing/temp_directory.h"
#include "gtest/gtest.h"

namespace monitor {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  const test::TempDirectory folder_;
  // Refers into folder_, so it must stay declared after it: members are initialised in the order
  // of declaration.
  const std::string& dir_ = folder_.path();
};

TEST_F(ReadFileTest, ReadsEveryByte) {
  std::string large;
  // Gives 1,048,579 bytes; as 7 is odd, i * 7 runs through all 256 byte values before repeating.
  for (int i = 0; large.size() < (1 << 20) + 3; ++i) large.push_back(static_cast<char>(i * 7));
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"binary.bin", std::string("\0\xff\xfe\r\n\x1a", 6)},
      {"监控 配置.yaml", "monitor:\n  server:\n    port: 7000\n"},
      {"large", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::string> read = ReadFile(folder_.Write(c.name, c.content));
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, c.content);
  }
}

TEST_F(ReadFileTest, ReadsAFileWhoseLengthIsNotKnownInAdvance) {
  // Files under /proc report a length of 0 and still hold text.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream expected;
  expected << in.rdbuf();
  ASSERT_FALSE(expected.str().empty());
  // The reported length of 0 gives ReadFile a one-byte buffer, so this text arrives through
  // doubling: 1, 2, 4 bytes and on.
  absl::StatusOr<std::string> read = ReadFile("/proc/self/cmdline");
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, expected.str());
}

TEST_F(ReadFileTest, FailuresNameTheStepAndThePathOnOneLine) {
  // On Linux fopen opens a folder for reading and the first read fails, hence Unavailable here,
  // not NotFound.
  std::filesystem::create_directory(dir_ + "/folder");
  struct Case {
    std::string path;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {dir_ + "/missing", absl::StatusCode::kNotFound,
       "open " + dir_ + "/missing: No such file or directory"},
      {dir_ + "/two\nlines", absl::StatusCode::kNotFound,
       "open " + dir_ + "/two\\nlines: No such file or directory"},
      {dir_ + "/folder", absl::StatusCode::kUnavailable,
       "read " + dir_ + "/folder: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    absl::StatusOr<std::string> read = ReadFile(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), c.code);
    EXPECT_EQ(read.status().message(), c.message);
  }
}

TEST(EnvironmentVariableTest, TellsUnsetFromEmpty) {
  const std::string name = "MONITOR_ENVIRONMENT_TEST";
  ASSERT_EQ(::unsetenv(name.c_str()), 0);
  EXPECT_EQ(EnvironmentVariable(name), std::nullopt);
  for (const std::string value : {"", "/srv/监控 服务", "a=b"}) {
    SCOPED_TRACE(value);
    // The last argument, 1, replaces the value left by the round before.
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
    EXPECT_EQ(EnvironmentVariable(name), value);
  }
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace monitor
