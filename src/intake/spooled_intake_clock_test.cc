// The spooled intake's retry pause against a clock step. Runs under libfaketime (the ctest entry
// intake_clock_step_test preloads it, with the monotonic clock left real), which lets the test
// step the process's wall clock; without it the test is skipped.

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "common/testing/temp_directory.h"
#include "gtest/gtest.h"
#include "intake/spooled_intake.h"

namespace monitor::intake {
namespace {

// A database that never answers: each call fails as an unreachable server does, and is counted.
class UnreachableDatabase final : public storage::StatementRunner {
 public:
  std::atomic<int> calls = 0;

  int64_t max_open_conns() const override { return 2; }
  void ExecuteBatch(absl::Span<const storage::Statement* const>,
                    absl::Span<absl::Status> results) override {
    ++calls;
    for (absl::Status& result : results) result = Unreachable();
  }
  storage::TransactionResult ExecuteTransaction(
      absl::Span<const storage::Statement* const>) override {
    ++calls;
    return {storage::TransactionResult::Outcome::kFailed, Unreachable()};
  }
  storage::TransactionResult ExecuteEachInTransaction(absl::Span<const storage::Statement* const>,
                                                      absl::Span<absl::Status>,
                                                      absl::Span<const storage::Statement* const>,
                                                      bool) override {
    ++calls;
    return {storage::TransactionResult::Outcome::kFailed, Unreachable()};
  }
  absl::StatusOr<std::vector<std::vector<std::string>>> Query(const storage::Statement&) override {
    ++calls;
    return Unreachable();
  }

 private:
  static absl::Status Unreachable() {
    return absl::UnavailableError("connection to server at \"127.0.0.1\", port 1 failed");
  }
};

// Sets libfaketime's offset of the wall clock ("+0", "-3600").
void SetClockOffset(const std::string& file, const std::string& offset) {
  std::ofstream(file, std::ios::trunc) << offset << "\n";
}

// Waits until `calls` reaches `count`; false after a minute (a guard against a stalled intake, not
// a measure of speed: the retries come every 50 ms).
bool WaitForCalls(const std::atomic<int>& calls, int count) {
  for (int i = 0; i < 60 * 200 && calls < count; ++i) {
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return calls >= count;
}

TEST(SpooledIntakeClockTest, AStepOfTheClockBackDoesNotStallRetries) {
  const char* offset_file = std::getenv("FAKETIME_TIMESTAMP_FILE");
  if (offset_file == nullptr) GTEST_SKIP() << "runs under libfaketime: ctest -R intake_clock_step";
  SetClockOffset(offset_file, "+0");
  monitor::test::TempDirectory folder;
  UnreachableDatabase database;
  SpooledIntakeOptions options;
  options.first_retry = absl::Milliseconds(50);
  options.last_retry = absl::Milliseconds(50);
  spool::SpoolOptions spool_options;
  spool_options.dir = folder.Join("spool");
  absl::StatusOr<std::unique_ptr<SpooledIntake>> intake =
      SpooledIntake::Start(database, spool_options, options);
  ASSERT_TRUE(intake.ok()) << intake.status();

  // The intake reads what was written before from the database, and retries while it cannot.
  ASSERT_TRUE(WaitForCalls(database.calls, 2));
  const absl::Time before = absl::Now();
  SetClockOffset(offset_file, "-3600");
  // absl::Now() reads the system clock again only every few seconds: wait until it has.
  for (int i = 0; i < 60 * 200 && absl::Now() > before - absl::Minutes(50); ++i) {
    struct timespec pause = {0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_LT(absl::Now(), before - absl::Minutes(50));
  const int seen = database.calls;
  // A wait measured on the wall clock would now last an hour longer.
  EXPECT_TRUE(WaitForCalls(database.calls, seen + 5));
  intake->reset();  // and stopping does not wait out the step either
}

}  // namespace
}  // namespace monitor::intake
