// Logging from many threads at once, and the cleanup task's one-run-at-a-time rule. Also run
// under ThreadSanitizer.

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/backup_cleanup.h"
#include "logging/logging.h"
#include "logging/testing/log_files.h"

namespace monitor::logging {
namespace {

using test::CaptureFile;
using test::TempDirectory;

const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2024, 7, 20, 6, 43, 50), absl::UTCTimeZone());

// A clock that moves one millisecond on every reading, so that each rotation gets a backup name
// of its own however fast the lines come.
class TickingClock final : public Clock {
 public:
  absl::Time Now() const override {
    absl::MutexLock lock(&mu_);
    now_ += absl::Milliseconds(1);
    return now_;
  }

 private:
  mutable absl::Mutex mu_;
  mutable absl::Time now_ ABSL_GUARDED_BY(mu_) = kStart;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The messages of `lines`, checking that each is a whole, well-formed line.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  int malformed = 0;
  for (const std::string& line : lines) {
    if (!::testing::Value(line, ::testing::MatchesRegex("2024-07-2[0-9]T[0-9:.]+Z\tINFO\tlogging/"
                                                        "logging_concurrency_test.cc:[0-9]+\t"
                                                        "thread [0-9]+ entry [0-9]+ x+")) &&
        malformed++ == 0) {
      ADD_FAILURE() << "malformed line: " << line;
    }
    messages.push_back(line.substr(line.rfind('\t') + 1));
  }
  EXPECT_EQ(malformed, 0);
  return messages;
}

TEST(LoggerConcurrencyTest, ManyThreadsLoseAndTearNoLineInEitherOutput) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 1000;
  TempDirectory dir;
  TickingClock clock;
  CaptureFile out(dir.Join("stdout")), err(dir.Join("stderr"));
  LoggerOptions options;
  options.clock = &clock;
  options.zone = absl::UTCTimeZone();
  options.stdout_fd = out.fd();
  options.stderr_fd = err.fd();
  options.file = LogFileSet{.directory = dir.Join("logs")};
  options.max_file_size = 64 * 1024;  // Many rotations while the threads write.
  {
    Logger logger(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEntries; ++i) {
          // Lengths vary so that lines straddle the rotation points.
          const std::string message = "thread " + std::to_string(t) + " entry " +
                                      std::to_string(i) + " " + std::string(1 + i % 97, 'x');
          logger.Log(Level::kInfo, std::source_location::current(), message);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    logger.WaitForCleanup();
  }
  EXPECT_EQ(err.Contents(), "");

  // Standard output: every line, each thread's in its own order.
  std::map<int, int> next_entry;
  const std::vector<std::string> printed = Messages(SplitLines(out.Contents()));
  ASSERT_EQ(printed.size(), size_t{kThreads * kEntries});
  for (const std::string& message : printed) {
    int thread, entry;
    ASSERT_EQ(std::sscanf(message.c_str(), "thread %d entry %d", &thread, &entry), 2);
    EXPECT_EQ(entry, next_entry[thread]++) << message;
  }

  // The log file and its backups together: every line exactly once.
  std::multiset<std::string> filed;
  int files = 0;
  for (const std::string& name : test::ListNames(dir.Join("logs"))) {
    const std::string path = dir.Join("logs/" + name);
    const std::string text = name.ends_with(".gz") ? test::ReadGzip(path) : test::ReadFile(path);
    EXPECT_LE(text.size(), 64u * 1024) << name;
    for (std::string& message : Messages(SplitLines(text))) filed.insert(std::move(message));
    ++files;
  }
  EXPECT_GT(files, 10);
  const std::multiset<std::string> expected(printed.begin(), printed.end());
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), filed.begin(), filed.end(),
                      std::back_inserter(missing));
  std::set_difference(filed.begin(), filed.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_EQ(missing.size(), 0u) << "first missing from the files: " << missing.front();
  EXPECT_EQ(extra.size(), 0u) << "first extra in the files: " << extra.front();
}

// A clock whose readings wait for the test's word; the cleanup task reads it once at the start
// of each run, so runs can be held and counted.
class GateClock final : public Clock {
 public:
  absl::Time Now() const override {
    absl::MutexLock lock(&mu_);
    ++readings_;
    mu_.Await(absl::Condition(&open_));
    return kStart;
  }
  void Open() {
    absl::MutexLock lock(&mu_);
    open_ = true;
  }
  void AwaitReadings(int count) const {
    absl::MutexLock lock(&mu_);
    auto reached = [this, count]()
                       ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return readings_ >= count; };
    mu_.Await(absl::Condition(&reached));
  }
  int readings() const {
    absl::MutexLock lock(&mu_);
    return readings_;
  }

 private:
  mutable absl::Mutex mu_;
  mutable int readings_ ABSL_GUARDED_BY(mu_) = 0;
  bool open_ ABSL_GUARDED_BY(mu_) = false;
};

TEST(CleanupTaskTest, RequestsDuringARunQueueExactlyOneMoreRun) {
  TempDirectory dir;
  GateClock clock;
  CleanupTask task(LogFileSet{.directory = dir.path()}, clock);
  task.Request();
  clock.AwaitReadings(1);  // The first run has started and is held.
  for (int i = 0; i < 5; ++i) task.Request();
  clock.Open();
  task.WaitUntilIdle();
  EXPECT_EQ(clock.readings(), 2);

  task.Request();
  task.WaitUntilIdle();
  EXPECT_EQ(clock.readings(), 3);
}

}  // namespace
}  // namespace monitor::logging
