/*
 * Exercises the rotating file against a real folder: creation, the exact size at which it rotates,
 * backup names, failures and writes cut short. The fixture fixes the clock, so the backup's name
 * is known in advance. Cleanup works in the background, so tests wait for it or destroy the file
 * before they look at backups. Failures come from real system conditions such as dangling links,
 * /dev/full and a file size limit, and the expected texts contain the system's own error wording.
 */
#include "logging/rotating_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/testing/log_files.h"

namespace monitor::logging {
namespace {

using test::ListNames;
using test::ReadFile;
using test::TempDirectory;
using test::WriteFile;
using ::testing::ElementsAre;

// The fixture's clock reads 50.123456 seconds; the name keeps only the milliseconds, .123.
constexpr char kBackupName[] = "app-2024-07-20T06-43-50.123.log";

// The mask drops the file type bits and keeps the permission and special bits.
mode_t Mode(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // logs_ needs dir_, and active_ needs logs_, so the three must stay declared in that order.
  RotatingFileTest() : logs_(dir_.Join("logs")), active_(logs_ + "/app.log") {}

  // A file over `logs_` whose clock reads 06:43:50.123 UTC on 20 July 2024.
  std::unique_ptr<RotatingFile> NewFile(int64_t max_size = kMaxLogFileSize) {
    return std::make_unique<RotatingFile>(LogFileSet{.directory = logs_}, clock_, max_size);
  }

  TempDirectory dir_;
  FakeClock clock_{absl::FromCivil(absl::CivilSecond(2024, 7, 20, 6, 43, 50), absl::UTCTimeZone()) +
                   absl::Microseconds(123456)};
  const std::string logs_;
  const std::string active_;
};

TEST_F(RotatingFileTest, TheFirstLineCreatesTheFolderAndTheFile) {
  auto file = NewFile();
  ASSERT_TRUE(file->Write("first\n").ok());
  EXPECT_EQ(ReadFile(active_), "first\n");
  // Neither mode grants write access to group or others, so a umask of 022 changes nothing: 0744
  // and 0644 come out as asked.
  EXPECT_EQ(Mode(logs_), 0744u & ~0022u);
  EXPECT_EQ(Mode(active_), 0644u);
  EXPECT_EQ(file->path(), active_);
}

TEST_F(RotatingFileTest, AFullFileIsWrittenUpToTheByteAndRotatedOneByteLater) {
  auto file = NewFile();
  // This leaves room for ten bytes: 10485750 plus the ten-byte line is exactly 10485760, which
  // Write still accepts. The single byte after that would make 10485761, so it rotates first.
  const std::string big(kMaxLogFileSize - 10, 'a');
  ASSERT_TRUE(file->Write(big).ok());
  ASSERT_TRUE(file->Write("123456789\n").ok());
  EXPECT_EQ(std::filesystem::file_size(active_), 10'485'760u);
  EXPECT_THAT(ListNames(logs_), ElementsAre("app.log"));

  ASSERT_TRUE(file->Write("\n").ok());
  // Without the wait the backup might still be listed without its .gz ending.
  file->WaitForCleanup();
  EXPECT_THAT(ListNames(logs_), ElementsAre(std::string(kBackupName) + ".gz", "app.log"));
  EXPECT_EQ(ReadFile(active_), "\n");
}

TEST_F(RotatingFileTest, AnOverLongLineIsRefusedWithoutTouchingAnything) {
  auto file = NewFile();
  const absl::Status status = file->Write(std::string(kMaxLogFileSize + 1, 'x'));
  EXPECT_EQ(std::string(status.message()),
            "write length 10485761 exceeds maximum file size 10485760");
  EXPECT_FALSE(std::filesystem::exists(logs_));

  // A line of exactly the maximum fits into a file of its own.
  ASSERT_TRUE(file->Write("small\n").ok());
  // The six bytes already there make this line too much for the current file, so it rotates; in
  // the new file 0 + 10485760 does not exceed the maximum.
  ASSERT_TRUE(file->Write(std::string(kMaxLogFileSize, 'x')).ok());
  EXPECT_EQ(std::filesystem::file_size(active_), 10'485'760u);
  file->WaitForCleanup();
  EXPECT_EQ(test::ReadGzip(logs_ + "/" + kBackupName + ".gz"), "small\n");
}

TEST_F(RotatingFileTest, AnExistingFileIsAppendedToOrRotatedAtTheFirstLine) {
  // Each case adds a ten-byte line to a file left from before. With 10485749 bytes the sum is
  // 10485759 and the file is kept; with 10485750 it is exactly the maximum, which Open rotates
  // although Write on an open file would not.
  const struct {
    const char* name;
    int64_t existing_size;
    bool rotated;
  } kCases[] = {
      {"one byte below the maximum with the line", kMaxLogFileSize - 11, false},
      {"at the maximum with the line", kMaxLogFileSize - 10, true},
      {"already over the maximum", kMaxLogFileSize + 5, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder path, so each starts by removing what the last one left.
    std::filesystem::remove_all(logs_);
    std::filesystem::create_directory(logs_);
    const std::string existing(c.existing_size, 'e');
    WriteFile(active_, existing);
    ::chmod(active_.c_str(), 0600);

    auto file = NewFile();
    ASSERT_TRUE(file->Write("123456789\n").ok());
    file.reset();  // Joins the cleanup task, which compresses any backup.
    if (c.rotated) {
      EXPECT_EQ(ReadFile(active_), "123456789\n");
      EXPECT_EQ(Mode(active_), 0600u) << "the new file keeps the old one's mode";
      // Either name passes, so the check does not depend on whether the backup was compressed
      // before the file was destroyed.
      EXPECT_TRUE(std::filesystem::exists(logs_ + "/" + kBackupName) ||
                  std::filesystem::exists(logs_ + "/" + kBackupName + ".gz"));
    } else {
      EXPECT_EQ(ReadFile(active_), existing + "123456789\n");
      EXPECT_THAT(ListNames(logs_), ElementsAre("app.log"));
    }
  }
}

TEST_F(RotatingFileTest, BackupNamesTakeTheRotationTimeInUtc) {
  // Ten bytes fill this file exactly, so the one-byte line below forces a rotation at the newly
  // set time.
  auto file = NewFile(/*max_size=*/10);
  ASSERT_TRUE(file->Write("0123456789").ok());
  // One microsecond before the new year: rounding to milliseconds would carry the name into 2025,
  // while cutting keeps 23-59-59.999.
  clock_.Set(absl::FromCivil(absl::CivilSecond(2024, 12, 31, 23, 59, 59), absl::UTCTimeZone()) +
             absl::Microseconds(999999));
  ASSERT_TRUE(file->Write("x").ok());
  file->WaitForCleanup();
  EXPECT_THAT(ListNames(logs_), ElementsAre("app-2024-12-31T23-59-59.999.log.gz", "app.log"));
}

TEST_F(RotatingFileTest, FailuresCarryTheirTextAndTheNextLineTriesAgain) {
  // The cases stop Write at different steps: making the folder, the first stat, the rename and the
  // final open. Each error therefore carries a different context before the system's text.
  const struct {
    const char* name;
    std::function<void()> break_it;
    std::string error;
  } kCases[] = {
      {"logs is a dangling link",
       [&] { std::filesystem::create_symlink(dir_.Join("nowhere/logs"), logs_); },
       "can't make directories for new logfile: mkdir " + logs_ + ": File exists"},
      {"logs is a file", [&] { WriteFile(logs_, ""); },
       "error getting log file info: stat " + active_ + ": Not a directory"},
      {"the backup name is taken by a folder",
       [&] {
         // A file cannot be renamed over a folder. The active file is already at the maximum, so
         // the first line goes to Rotate and meets this obstacle.
         std::filesystem::create_directories(logs_ + "/" + kBackupName + "/inside");
         WriteFile(active_, std::string(kMaxLogFileSize, 'x'));
       },
       "can't rename log file: rename " + active_ + " " + logs_ + "/" + kBackupName +
           ": Is a directory"},
      {"app.log is a dangling link",
       [&] {
         // The folder exists, but the link's target has no parent folder, so the stat finds no
         // file and creating one through the link fails.
         std::filesystem::create_directory(logs_);
         std::filesystem::create_symlink(dir_.Join("nowhere/app.log"), active_);
       },
       "can't open new logfile: open " + active_ + ": No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs_);
    c.break_it();
    auto file = NewFile();
    EXPECT_EQ(std::string(file->Write("line\n").message()), c.error);
    // The second try must give the same error, which shows that a failed open leaves no half-open
    // state behind.
    EXPECT_EQ(std::string(file->Write("line\n").message()), c.error);
    // Opening requested a cleanup run; waiting keeps it from working in the folder while that is
    // removed.
    file->WaitForCleanup();

    std::filesystem::remove_all(logs_);  // Mend it: the next line opens afresh.
    ASSERT_TRUE(file->Write("mended\n").ok());
    EXPECT_EQ(ReadFile(active_), "mended\n");
  }
}

TEST_F(RotatingFileTest, AFailedWriteKeepsTheFileOpen) {
  std::filesystem::create_directory(logs_);
  // /dev/full can be opened, but writing to it fails with "No space left on device", so the
  // failure comes from Append and not from Open.
  std::filesystem::create_symlink("/dev/full", active_);
  auto file = NewFile();
  const std::string error = "write " + active_ + ": No space left on device";
  EXPECT_EQ(std::string(file->Write("line\n").message()), error);
  // No byte was written, so cut_short_ stays false, and file_ is still set, so this Write goes
  // straight to Append.
  EXPECT_EQ(std::string(file->Write("line\n").message()), error);
}

TEST_F(RotatingFileTest, ALineCutShortIsNeverGluedToTheNext) {
  auto file = NewFile();
  ASSERT_TRUE(file->Write("first\n").ok());
  // The file size limit lets four bytes of the next line in: the write is cut short. Past the
  // limit the system answers EFBIG rather than ending the process with SIGXFSZ.
  auto* const old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // "first\n" takes six of the ten bytes, which leaves four for "seco". Only the soft limit is
  // lowered, so it can be raised again afterwards.
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const absl::Status cut = file->Write("second\n");
  // The file is already at the limit, so nothing gets in and the fragment is still marked as cut
  // short.
  const absl::Status refused = file->Write("refused\n");
  // The limit applies to the whole process, so it is lifted before the results are checked.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(std::string(cut.message()), "write " + active_ + ": File too large");
  EXPECT_EQ(std::string(refused.message()), "write " + active_ + ": File too large");

  ASSERT_TRUE(file->Write("third\n").ok());
  ASSERT_TRUE(file->Write("fourth\n").ok());
  // "third" brings the line feed that ends the fragment "seco"; "fourth" needs none, because the
  // write before it was complete.
  EXPECT_EQ(ReadFile(active_), "first\nseco\nthird\nfourth\n");
}

}  // namespace
}  // namespace monitor::logging
