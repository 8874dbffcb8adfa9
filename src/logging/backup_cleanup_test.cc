/*
 * Exercises backup names and the cleanup run against real files in a temporary directory. A
 * backup's age is carried by its name, built from an offset to the fixed instant kNow, and the
 * same instant is handed to RunCleanup, so files written moments ago can stand for old ones. The
 * cleanup tests fill the directory, run the cleanup, then compare the names, contents or modes
 * that are left.
 */
#include "logging/backup_cleanup.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/testing/log_files.h"

namespace monitor::logging {
namespace {

using test::ListNames;
using test::ReadFile;
using test::ReadGzip;
using test::TempDirectory;
using test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The 123 ms fraction gives the millisecond field of a name a value that shows up when it is
// dropped or misread.
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2024, 7, 20, 6, 43, 50), absl::UTCTimeZone()) +
    absl::Milliseconds(123);

TEST(BackupNameTest, BackupNamesCarryTheUtcTimeToTheMillisecond) {
  EXPECT_EQ(BackupFileName("app.log", kNow), "app-2024-07-20T06-43-50.123.log");
  // 123 ms plus 999 us is 123.999 ms and still reads .123: the time is cut, not rounded.
  EXPECT_EQ(BackupFileName("app.log", kNow + absl::Microseconds(999)),
            "app-2024-07-20T06-43-50.123.log");
  // A log name without an extension leaves nothing after the milliseconds.
  EXPECT_EQ(BackupFileName("app", kNow), "app-2024-07-20T06-43-50.123");
}

TEST(BackupNameTest, OnlyNamesInTheExactBackupFormAreBackups) {
  const struct {
    const char* name;
    bool backup;
    bool compressed;
  } kCases[] = {
      {"app-2024-07-20T06-43-50.123.log", true, false},
      {"app-2024-07-20T06-43-50.123.log.gz", true, true},
      {"app-2024-02-29T23-59-59.999.log", true, false},
      {"app.log", false, false},
      {"app-2024-07-20T06-43-50.log", false, false},       // no milliseconds
      {"app-2024-07-20T06-43-50.1234.log", false, false},  // four digits
      {"app-2024-07-20T06:43:50.123.log", false, false},   // colons
      {"app-2024-07-20 06-43-50.123.log", false, false},   // no T
      {"app-2024-13-20T06-43-50.123.log", false, false},   // month 13
      {"app-2023-02-29T06-43-50.123.log", false, false},   // no such day
      {"app-2024-07-20T24-00-00.000.log", false, false},   // hour 24
      {"app-2024-07-20T06-43-50.123.log.bak", false, false},
      {"app-2024-07-20T06-43-50.123.txt", false, false},
      {"app-2024-07-20T06-43-50.123.log.gz.gz", false, false},
      {"other-2024-07-20T06-43-50.123.log", false, false},
      {"xapp-2024-07-20T06-43-50.123.log", false, false},
      {"app-+024-07-20T06-43-50.123.log", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<BackupName> parsed = ParseBackupFileName(c.name, "app.log");
    // Fatal on a mismatch, so the dereference below is reached only when there is a parsed name.
    ASSERT_EQ(parsed.has_value(), c.backup);
    if (c.backup) {
      EXPECT_EQ(parsed->compressed, c.compressed);
    }
  }
  // kNow has no part finer than a millisecond, so a name built from it parses back to exactly the
  // same instant.
  EXPECT_EQ(ParseBackupFileName("app-2024-07-20T06-43-50.123.log", "app.log")->time, kNow);
}

class CleanupTest : public ::testing::Test {
 protected:
  // A plain backup rotated `age` before kNow; its contents name it.
  std::string AddBackup(absl::Duration age, const std::string& suffix = "") {
    // The suffix changes the name alone: with ".gz" the file still holds plain text, not gzip
    // data.
    const std::string name = BackupFileName("app.log", kNow - age) + suffix;
    WriteFile(dir_.Join(name), "contents of " + name);
    return name;
  }

  // Only the directory is set; the other members of the file set keep their defaults.
  void Run() { RunCleanup(LogFileSet{.directory = dir_.path()}, kNow); }

  TempDirectory dir_;
};

// The oldest of the 92 is under four days old, so the count alone decides: names[0] is one hour
// old and the newest, and those of 91 and 92 hours go.
TEST_F(CleanupTest, KeepsTheNinetyNewestBackups) {
  std::vector<std::string> names;
  for (int i = 1; i <= 92; ++i) names.push_back(AddBackup(absl::Hours(i)));
  Run();
  std::vector<std::string> expected;
  for (int i = 0; i < 90; ++i) expected.push_back(names[i] + ".gz");
  // The names were collected newest first, but sorting by name puts the earliest time first.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListNames(dir_.path()), expected);
}

TEST_F(CleanupTest, DeletesBackupsOlderThanThirtyDaysByTheirNames) {
  const std::string old = AddBackup(absl::Hours(31 * 24));
  // The extra minute gives this file a time of its own, so it is a separate backup and not the
  // compressed form of the one above.
  const std::string old_gz = AddBackup(absl::Hours(31 * 24) + absl::Minutes(1), ".gz");
  const std::string recent = AddBackup(absl::Hours(29 * 24));
  // Exactly thirty days old is still kept; only a greater age deletes.
  const std::string boundary = AddBackup(absl::Hours(30 * 24));
  Run();
  EXPECT_THAT(ListNames(dir_.path()), ElementsAre(boundary + ".gz", recent + ".gz"));
}

TEST_F(CleanupTest, ABackupAndItsCompressedFormCountOnce) {
  // 90 distinct backups in 91 files: nothing goes.
  const std::string pair = AddBackup(absl::Hours(1));
  // This file holds plain text, so the ReadGzip check below passes only if the run replaces it
  // with the compressed plain backup.
  AddBackup(absl::Hours(1), ".gz");
  for (int i = 2; i <= 90; ++i) AddBackup(absl::Hours(i));
  Run();
  EXPECT_EQ(ListNames(dir_.path()).size(), 90u);
  EXPECT_EQ(ReadGzip(dir_.Join(pair + ".gz")), "contents of " + pair);

  // One more, older, and in both forms: both of its files go.
  const std::string oldest = AddBackup(absl::Hours(100));
  // At 100 hours this backup is older than the other 90 and becomes the 91st, so the count limit
  // takes it. Removing just one of its two files would leave 91 names or the other form behind.
  AddBackup(absl::Hours(100), ".gz");
  Run();
  EXPECT_EQ(ListNames(dir_.path()).size(), 90u);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(oldest)));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(oldest + ".gz")));
}

TEST_F(CleanupTest, LeavesEverythingElseAlone) {
  // The dated names are near misses from the year 2000: if one were taken for a backup, its age
  // would have it deleted.
  const std::vector<std::string> strangers = {
      "app.log",
      "app-2000-01-01T00-00-00.log",
      "app-2000-01-01 00-00-00.000.log",
      "app-2000-01-01T00-00-00.000.log.old",
      "notes.txt",
  };
  for (const std::string& name : strangers) WriteFile(dir_.Join(name), name);
  // This folder and the link below have valid, long expired backup names, so only their file type
  // can spare them.
  std::filesystem::create_directory(dir_.Join("app-2000-01-01T00-00-00.000.log"));
  std::filesystem::create_symlink(dir_.Join("notes.txt"),
                                  dir_.Join("app-2000-01-02T00-00-00.000.log"));
  // Five backups more than the limit, so the run has something to delete while the strangers lie
  // beside them.
  for (int i = 1; i <= 95; ++i) AddBackup(absl::Hours(i));
  Run();
  for (const std::string& name : strangers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(dir_.Join(name)), name);
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join("app-2000-01-01T00-00-00.000.log")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.Join("app-2000-01-02T00-00-00.000.log")));
  // 5 strangers, the folder and the link, and 90 backups: 97 names.
  EXPECT_EQ(ListNames(dir_.path()).size(), strangers.size() + 2 + 90);
}

TEST_F(CleanupTest, CompressesIntoAValidGzipWithTheBackupsModeAndRemovesThePlainFile) {
  std::string contents;
  // Numbered lines make a lost, repeated or swapped block show in the comparison of the contents.
  for (int i = 0; contents.size() < 300 * 1024; ++i) {
    contents += "2024-07-20T06:43:50.123Z\tINFO\tmain/main.cc:1\tline " + std::to_string(i) + "\n";
  }
  const std::string name = BackupFileName("app.log", kNow - absl::Hours(1));
  WriteFile(dir_.Join(name), contents);
  ::chmod(dir_.Join(name).c_str(), 0600);
  Run();
  EXPECT_THAT(ListNames(dir_.path()), ElementsAre(name + ".gz"));
  EXPECT_EQ(ReadGzip(dir_.Join(name + ".gz")), contents);
  struct stat info;
  ASSERT_EQ(::stat(dir_.Join(name + ".gz").c_str(), &info), 0);
  // st_mode also holds the file type; the mask leaves the nine permission bits to compare with the
  // mode set before the run.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CleanupTest, AFailedCompressionKeepsThePlainBackup) {
  const std::string name = AddBackup(absl::Hours(1));
  // A file cannot replace a folder, so the compressed name cannot be taken. Unlike a permission
  // bit, this also holds when the tests run as root.
  std::filesystem::create_directory(dir_.Join(name + ".gz"));
  Run();
  EXPECT_EQ(ReadFile(dir_.Join(name)), "contents of " + name);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join(name + ".gz")));

  // A later run, once the way is clear, compresses it.
  std::filesystem::remove(dir_.Join(name + ".gz"));
  Run();
  EXPECT_THAT(ListNames(dir_.path()), ElementsAre(name + ".gz"));
}

TEST_F(CleanupTest, AMissingFolderIsNoError) {
  // The listing is of the parent, so it also shows that the run did not create the missing folder.
  RunCleanup(LogFileSet{.directory = dir_.Join("missing")}, kNow);
  EXPECT_THAT(ListNames(dir_.path()), IsEmpty());
}

}  // namespace
}  // namespace monitor::logging
