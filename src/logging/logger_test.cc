#include <source_location>
#include <string>

#include "absl/status/status.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/log_test_util.h"
#include "logging/logging.h"

namespace monitor::logging {
namespace {

using testing::CaptureFile;
using ::testing::HasSubstr;
using testing::TempDir;

// 2025-03-04T01:15:02.481999 UTC, that is 09:15:02.481 in a zone eight hours ahead.
absl::Time EntryTime() {
  return absl::FromCivil(absl::CivilSecond(2025, 3, 4, 1, 15, 2), absl::UTCTimeZone()) +
         absl::Microseconds(481999);
}

class LoggerTest : public ::testing::Test {
 protected:
  LoggerOptions Options(bool with_file = true) {
    LoggerOptions options;
    options.clock = &clock_;
    options.zone = absl::FixedTimeZone(8 * 3600);
    options.stdout_fd = stdout_.fd();
    options.stderr_fd = stderr_.fd();
    if (with_file) options.file = LogFileSet{.directory = dir_.Join("logs")};
    return options;
  }

  TempDir dir_;
  FakeClock clock_{EntryTime()};
  CaptureFile stdout_{dir_.Join("stdout")};
  CaptureFile stderr_{dir_.Join("stderr")};
};

TEST_F(LoggerTest, WritesTheSameLineToTheFileAndStandardOutput) {
  Logger logger(Options());
  const std::source_location where = std::source_location::current();
  logger.Log(Level::kInfo, where, "ready");

  const std::string expected =
      "2025-03-04T09:15:02.481+0800\tINFO\tlogging/logger_test.cc:" + std::to_string(where.line()) +
      "\tready\n";
  EXPECT_EQ(testing::ReadFile(dir_.Join("logs/app.log")), expected);
  EXPECT_EQ(stdout_.Contents(), expected);
  EXPECT_EQ(stderr_.Contents(), "");
}

TEST_F(LoggerTest, AFailedOutputIsReportedOnStandardErrorAndTheOtherStillWrites) {
  LoggerOptions options = Options();
  options.stdout_fd = 1000;  // Not open: every write fails.
  Logger logger(options);
  logger.Log(Level::kError, std::source_location::current(), "lost on stdout");

  EXPECT_THAT(testing::ReadFile(dir_.Join("logs/app.log")), HasSubstr("\tlost on stdout\n"));
  EXPECT_EQ(stderr_.Contents(),
            "2025-03-04T09:15:02.481+0800 write error: write standard output: Bad file "
            "descriptor\n");
}

}  // namespace
}  // namespace monitor::logging
