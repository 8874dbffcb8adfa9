/*
 * Checks what a logger writes to its file, standard output and standard error. The fixture
 * supplies a temporary folder, a clock the test controls and capture files whose descriptors
 * replace the two streams, so expected lines can be spelled out. Failures are provoked through the
 * options, the message length or the folder's contents. The last test uses the process-wide logger
 * instead, with the real standard output redirected to a file.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <source_location>
#include <string>

#include "absl/status/status.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/logging.h"
#include "logging/testing/log_files.h"

namespace monitor::logging {
namespace {

using test::CaptureFile;
using test::TempDirectory;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// 2025-03-04T01:15:02.481999 UTC, that is 09:15:02.481 in a zone eight hours ahead.
absl::Time EntryTime() {
  // The 481999 microseconds must print as .481: the time is cut to milliseconds, and rounding
  // would give .482.
  return absl::FromCivil(absl::CivilSecond(2025, 3, 4, 1, 15, 2), absl::UTCTimeZone()) +
         absl::Microseconds(481999);
}

class LoggerTest : public ::testing::Test {
 protected:
  // The logger keeps a reference to clock_, so one made from these options must not outlive the
  // fixture.
  LoggerOptions Options(bool with_file = true) {
    LoggerOptions options;
    options.clock = &clock_;
    options.zone = absl::FixedTimeZone(8 * 3600);
    options.stdout_fd = stdout_.fd();
    options.stderr_fd = stderr_.fd();
    if (with_file) options.file = LogFileSet{.directory = dir_.Join("logs")};
    return options;
  }

  // Declared before the capture files because their paths lie inside it; it is therefore destroyed
  // after them.
  TempDirectory dir_;
  FakeClock clock_{EntryTime()};
  CaptureFile stdout_{dir_.Join("stdout")};
  CaptureFile stderr_{dir_.Join("stderr")};
};

TEST_F(LoggerTest, WritesTheSameLineToTheFileAndStandardOutput) {
  Logger logger(Options());
  // Taken once and passed on, so the expected text can name the same line number.
  const std::source_location where = std::source_location::current();
  logger.Log(Level::kInfo, where, "ready");

  const std::string expected =
      "2025-03-04T09:15:02.481+0800\tINFO\tlogging/logger_test.cc:" + std::to_string(where.line()) +
      "\tready\n";
  // Read while the logger is still alive, so the line must have reached the file without waiting
  // for a close.
  EXPECT_EQ(test::ReadFile(dir_.Join("logs/app.log")), expected);
  EXPECT_EQ(stdout_.Contents(), expected);
  EXPECT_EQ(stderr_.Contents(), "");
}

TEST_F(LoggerTest, AFailedOutputIsReportedOnStandardErrorAndTheOtherStillWrites) {
  LoggerOptions options = Options();
  options.stdout_fd = 1000;  // Not open: every write fails.
  Logger logger(options);
  logger.Log(Level::kError, std::source_location::current(), "lost on stdout");

  EXPECT_THAT(test::ReadFile(dir_.Join("logs/app.log")), HasSubstr("\tlost on stdout\n"));
  EXPECT_EQ(stderr_.Contents(),
            "2025-03-04T09:15:02.481+0800 write error: write standard output: Bad file "
            "descriptor\n");
}

TEST_F(LoggerTest, AnOverLongLineGoesOnlyToStandardOutputWithADiagnostic) {
  Logger logger(Options());
  // With the time, level, caller and line feed, the line is longer than the file's maximum.
  const std::string message(kMaxLogFileSize, 'x');
  logger.Log(Level::kInfo, std::source_location::current(), message);

  // The length is checked before the file is opened, so not even the folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("logs")));
  const std::string line = stdout_.Contents();
  EXPECT_THAT(line, HasSubstr("\t" + message + "\n"));
  // The refused length is that of the whole formatted line, which standard output received in
  // full, so its size gives the number.
  EXPECT_EQ(stderr_.Contents(), "2025-03-04T09:15:02.481+0800 write error: write length " +
                                    std::to_string(line.size()) +
                                    " exceeds maximum file size 10485760\n");
}

TEST_F(LoggerTest, BothOutputsFailingGiveOneDiagnosticWithBothErrors) {
  LoggerOptions options = Options();
  options.stdout_fd = 1000;
  // With a plain file at this path, looking up logs/app.log fails with "Not a directory" before
  // anything is created.
  test::WriteFile(dir_.Join("logs"), "a file where the folder should be");
  Logger logger(options);
  logger.Log(Level::kError, std::source_location::current(), "lost");
  // The file's error comes first and "; " joins the two, all under one time stamp.
  EXPECT_EQ(stderr_.Contents(),
            "2025-03-04T09:15:02.481+0800 write error: error getting log file info: stat " +
                dir_.Join("logs/app.log") +
                ": Not a directory; write standard output: Bad file descriptor\n");
}

TEST_F(LoggerTest, LinesOfManyEntriesFollowEachOtherInBothOutputs) {
  Logger logger(Options());
  for (int i = 0; i < 3; ++i) {
    logger.Log(Level::kInfo, std::source_location::current(), "entry " + std::to_string(i));
    // The entries are stamped at 02.481999, 02.482999 and 02.483999, which print as .481, .482 and
    // .483.
    clock_.Advance(absl::Milliseconds(1));
  }
  const std::string contents = stdout_.Contents();
  EXPECT_THAT(contents, MatchesRegex("(2025-03-04T09:15:02.48[123]\\+0800\tINFO\t"
                                     "logging/logger_test.cc:[0-9]+\tentry [0-2]\n){3}"));
  EXPECT_EQ(test::ReadFile(dir_.Join("logs/app.log")), contents);
}

// Points standard output at a file for the life of the object.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const std::string& path) : saved_(::dup(STDOUT_FILENO)) {
    // Text still buffered by stdio goes to the old output before the descriptor is switched.
    std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutRedirect() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  const int saved_;
};

// The one test in this program that creates the process-wide logger.
TEST(ProcessLoggerTest, WritesToStandardOutputUntilCreatedAndThenToTheLogsFolderToo) {
  // Only the first CreateProcessLogger call in a process takes effect, so a second such test could
  // not point the logger at its own folder.
  TempDirectory dir;
  std::string early_line, late_line;
  {
    // The inner block ends the redirection before the captured text is read and the remaining
    // checks report.
    StdoutRedirect redirect(dir.Join("stdout"));
    Info("before ", 1);
    // The entry was logged one line above this one, hence the minus one.
    early_line = std::to_string(std::source_location::current().line() - 1);
    CreateProcessLogger(dir.path());
    EXPECT_FALSE(std::filesystem::exists(dir.Join("logs"))) << "creation touches no file";
    Error("failed to serve: ", absl::UnavailableError("port in use"));
    late_line = std::to_string(std::source_location::current().line() - 1);
  }
  const std::string stdout_text = test::ReadFile(dir.Join("stdout"));
  // The process-wide logger uses the machine's local zone, so the pattern accepts Z or a numeric
  // offset.
  EXPECT_THAT(stdout_text, MatchesRegex("[-0-9T:.]+(Z|[-+][0-9]{4})\tINFO\tlogging/"
                                        "logger_test.cc:" +
                                        early_line +
                                        "\tbefore 1\n"
                                        "[-0-9T:.]+(Z|[-+][0-9]{4})\tERROR\tlogging/"
                                        "logger_test.cc:" +
                                        late_line + "\tfailed to serve: port in use\n"));
  const std::string file_text = test::ReadFile(dir.Join("logs/app.log"));
  // The first line was logged before the logger existed and went to standard output only; skipping
  // past its line feed leaves what the file must hold.
  EXPECT_EQ(file_text, stdout_text.substr(stdout_text.find('\n') + 1));
}

}  // namespace
}  // namespace monitor::logging
