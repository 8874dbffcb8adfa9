// The spooled intake against the real database: reports reach their rows through the spool, bad
// ones fail as without it, outages are waited out, and nothing is stored twice.

#include "intake/spooled_intake.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/notification.h"
#include "common/testing/temp_directory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "intake/memory_intake.h"
#include "intake/testing/accept.h"
#include "intake/testing/bad_reports.h"
#include "intake/testing/test_reports.h"
#include "logging/testing/log_capture.h"
#include "spool/testing/append.h"
#include "storage/connection.h"
#include "storage/pool.h"
#include "storage/testing/database_test.h"

namespace monitor::intake {
namespace {

using logging::test::LogCapture;
using storage::Pool;
using storage::Statement;
using storage::TransactionResult;
using storage::test::DatabaseTest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace test;  // NOLINT: the reports of every test here

using Rows = std::vector<std::vector<std::string>>;

constexpr char kTables[] =
    "monitor_sys_info, monitor_alarm, monitor_alarm_log, monitor_basis, monitor_memory, "
    "monitor_disk, monitor_network";

// The pool, or a pool that cannot connect (a port nothing listens at) while `down` is set, as a
// database that is unreachable and then back. With `lose_next_commit`, the next transaction
// commits and is then reported as cut off, as when the connection is lost while COMMIT's answer
// is on its way.
class OutageRunner final : public storage::StatementRunner {
 public:
  OutageRunner(Pool& up, Pool& down) : up_(up), down_(down) {}

  std::atomic<bool> down = false;
  std::atomic<bool> lose_next_commit = false;
  std::atomic<int> transactions = 0;
  // Called, when set, in place of a committing ExecuteEachInTransaction, which then fails as a
  // lost connection does, having sent nothing: where a process can end after its trial.
  std::function<void()> instead_of_each_commit;

  int64_t max_open_conns() const override { return up_.max_open_conns(); }
  void ExecuteBatch(absl::Span<const Statement* const> statements,
                    absl::Span<absl::Status> results) override {
    pool().ExecuteBatch(statements, results);
  }
  TransactionResult ExecuteTransaction(absl::Span<const Statement* const> statements) override {
    ++transactions;
    TransactionResult result = pool().ExecuteTransaction(statements);
    if (result.outcome == TransactionResult::Outcome::kCommitted &&
        lose_next_commit.exchange(false)) {
      return {TransactionResult::Outcome::kFailed,
              absl::UnavailableError("server closed the connection unexpectedly")};
    }
    return result;
  }
  TransactionResult ExecuteEachInTransaction(absl::Span<const Statement* const> each,
                                             absl::Span<absl::Status> results,
                                             absl::Span<const Statement* const> then,
                                             bool commit) override {
    ++transactions;
    if (commit && instead_of_each_commit) {
      instead_of_each_commit();
      return {TransactionResult::Outcome::kFailed,
              absl::UnavailableError("server closed the connection unexpectedly")};
    }
    return pool().ExecuteEachInTransaction(each, results, then, commit);
  }
  absl::StatusOr<Rows> Query(const Statement& query) override { return pool().Query(query); }

 private:
  Pool& pool() { return down ? down_ : up_; }
  Pool& up_;
  Pool& down_;
};

class SpooledIntakeTest : public DatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    up_ = std::make_unique<Pool>(Uri());
    up_->SetMaxOpenConns(2);
    up_->SetMaxIdleConns(2);
    down_ = std::make_unique<Pool>(
        "host=127.0.0.1 port=1 dbname=nothing user=nobody sslmode=disable connect_timeout=2");
    runner_ = std::make_unique<OutageRunner>(*up_, *down_);
  }

  SpooledIntakeOptions Options() const {
    SpooledIntakeOptions options;
    options.context.clock = &clock_;
    options.context.zone = absl::FixedTimeZone(8 * 3600);
    options.context.new_alarm_id = +[]() -> absl::StatusOr<std::string> {
      return std::string("6f1c1a52-6a3e-4c55-9a62-0d1f5b0e7a11");
    };
    options.first_retry = absl::Milliseconds(20);
    options.last_retry = absl::Milliseconds(200);
    return options;
  }

  std::unique_ptr<SpooledIntake> StartIntake(SpooledIntakeOptions options) {
    spool::SpoolOptions spool_options;
    spool_options.dir = spool_dir_.Join("spool");
    absl::StatusOr<std::unique_ptr<SpooledIntake>> intake =
        SpooledIntake::Start(*runner_, spool_options, std::move(options));
    EXPECT_TRUE(intake.ok()) << intake.status();
    return intake.ok() ? *std::move(intake) : nullptr;
  }

  // Every row of every report table, as text, sorted within its table.
  Rows AllRows() {
    Rows all;
    for (absl::string_view table : absl::StrSplit(kTables, ", ")) {
      auto rows = db().Query(absl::StrCat("SELECT '", table, "' || t::text FROM ", table,
                                          " t ORDER BY t::text COLLATE \"C\""));
      EXPECT_TRUE(rows.ok()) << rows.status();
      if (rows.ok()) all.insert(all.end(), rows->begin(), rows->end());
    }
    return all;
  }

  // The positions the committed position rows cover, each once, from 1 on, without gaps.
  void ExpectPositionsCoverOnce(uint64_t records) {
    auto rows =
        db().Query("SELECT first_position, last_position FROM monitor_spool_position ORDER BY 1");
    ASSERT_TRUE(rows.ok()) << rows.status();
    uint64_t next = 1;
    for (const std::vector<std::string>& row : *rows) {
      EXPECT_EQ(std::stoull(row[0]), next);
      next = std::stoull(row[1]) + 1;
    }
    EXPECT_EQ(next, records + 1);
  }

  // Accepts basis reports with the sys_no r<from> to r<to - 1>.
  static void AcceptBasis(ReportIntake& intake, int from, int to) {
    for (int i = from; i < to; ++i) {
      service::BasisCurrentMonitor basis = Basis();
      basis.set_sysno(absl::StrCat("r", i));
      EXPECT_TRUE(AcceptNow(intake, basis).ok());
    }
  }

  // Each of the basis reports r0 to r<count - 1> is stored once.
  void ExpectStoredOnce(int count) {
    EXPECT_EQ(QueryCount("SELECT count(DISTINCT sys_no) FROM monitor_basis"), count);
    EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), count);
  }

  static std::vector<std::string> Entries(const LogCapture& log) {
    std::vector<std::string> entries;
    for (const LogCapture::Line& line : log.Lines()) {
      entries.push_back(absl::StrCat(line.level, " ", line.caller, " ", line.message));
    }
    return entries;
  }

  FakeClock clock_{absl::FromUnixMicros(1721800900123456)};
  monitor::test::TempDirectory spool_dir_;
  std::unique_ptr<Pool> up_;
  std::unique_ptr<Pool> down_;
  std::unique_ptr<OutageRunner> runner_;
};

TEST_F(SpooledIntakeTest, ReportsGoThroughTheSpoolToTheirRows) {
  // The rows the writer executor stores, one statement per report, are the reference.
  {
    MemoryIntakeOptions options;
    options.context = Options().context;
    MemoryIntake executor(*up_, options);
    EXPECT_TRUE(AcceptNow(executor, service::SystemInfoMonitor()).ok());
    EXPECT_TRUE(AcceptNow(executor, Alarm(3)).ok());
    EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
    EXPECT_TRUE(AcceptNow(executor, service::MemoryCurrentMonitor()).ok());
    EXPECT_TRUE(AcceptNow(executor, Disks(2)).ok());
    EXPECT_TRUE(AcceptNow(executor, Networks(2)).ok());
    ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  }
  const Rows reference = AllRows();
  ASSERT_EQ(reference.size(), 11u);
  ASSERT_TRUE(db().Exec(absl::StrCat("TRUNCATE ", kTables)).ok());

  for (size_t batch_size : {1000, 1}) {
    SCOPED_TRACE(absl::StrCat("batch size ", batch_size));
    LogCapture log;
    SpooledIntakeOptions options = Options();
    options.batch_size = batch_size;
    std::unique_ptr<SpooledIntake> intake = StartIntake(options);
    ASSERT_NE(intake, nullptr);
    EXPECT_TRUE(AcceptNow(*intake, service::SystemInfoMonitor()).ok());
    EXPECT_TRUE(AcceptNow(*intake, Alarm(3)).ok());
    EXPECT_TRUE(AcceptNow(*intake, Basis()).ok());
    EXPECT_TRUE(AcceptNow(*intake, service::MemoryCurrentMonitor()).ok());
    EXPECT_TRUE(AcceptNow(*intake, Disks(2)).ok());
    EXPECT_TRUE(AcceptNow(*intake, Networks(2)).ok());
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
    intake.reset();
    EXPECT_EQ(AllRows(), reference);
    EXPECT_THAT(Entries(log), IsEmpty());
    ExpectPositionsCoverOnce(6);
    ASSERT_TRUE(db().Exec(absl::StrCat("TRUNCATE monitor_spool_position, ", kTables)).ok());
    std::filesystem::remove_all(spool_dir_.Join("spool"));
  }
}

TEST_F(SpooledIntakeTest, ABadReportFailsAloneWithTheLineItHasWithoutASpool) {
  Rows reference;
  std::vector<std::string> reference_lines;
  {
    LogCapture log;
    MemoryIntakeOptions options;
    options.context = Options().context;
    MemoryIntake executor(*up_, options);
    AcceptWithBadOnes(executor);
    ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
    reference = AllRows();
    reference_lines = Entries(log);
  }
  ASSERT_EQ(reference.size(), 32u);
  ASSERT_EQ(reference_lines.size(), 4u);
  ASSERT_TRUE(db().Exec(absl::StrCat("TRUNCATE ", kTables)).ok());

  LogCapture log;
  {
    // The writer waits until every report is in the spool, so that one batch holds them all.
    runner_->down = true;
    std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
    ASSERT_NE(intake, nullptr);
    AcceptWithBadOnes(*intake);
    runner_->down = false;
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  }
  EXPECT_EQ(AllRows(), reference);
  // The failure lines, without the outage's own.
  std::vector<std::string> lines;
  for (const std::string& line : Entries(log)) {
    if (!absl::StrContains(line, "intake/spooled_intake.cc")) lines.push_back(line);
  }
  EXPECT_THAT(lines, UnorderedElementsAreArray(reference_lines));
  EXPECT_GT(runner_->transactions, 2);  // the batch was split
  ExpectPositionsCoverOnce(20 + 1 + 1 + 1 + 4);
}

// A report whose write fails is logged before the commit that marks its record done: a process
// that ends in between logs it again at its next start, rather than never.
TEST_F(SpooledIntakeTest, FailuresAreLoggedAtLeastOnce) {
  LogCapture log;
  service::BasisCurrentMonitor bad = Basis();
  bad.set_sysno(std::string("bad\0nul", 7));
  {
    std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
    ASSERT_NE(intake, nullptr);
    absl::Notification stopped;
    runner_->instead_of_each_commit = [&intake, &stopped] {
      intake->Stop();
      stopped.Notify();
    };
    AcceptBasis(*intake, 0, 5);
    EXPECT_TRUE(AcceptNow(*intake, bad).ok());
    AcceptBasis(*intake, 5, 10);
    // Stopped at the bad report's commit: it stays in the spool.
    ASSERT_TRUE(stopped.WaitForNotificationWithTimeout(absl::Minutes(1)));
    EXPECT_GE(intake->Waiting(), 1u);
    intake.reset();
  }
  runner_->instead_of_each_commit = nullptr;
  {
    std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
    ASSERT_NE(intake, nullptr);
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  }
  ExpectStoredOnce(10);
  int bad_lines = 0;
  for (const std::string& line : Entries(log)) {
    if (absl::StrContains(line, "\"sysNo\":\"bad\\u0000nul\"")) ++bad_lines;
  }
  EXPECT_EQ(bad_lines, 2) << absl::StrJoin(Entries(log), "\n");
}

TEST_F(SpooledIntakeTest, AnOutageIsWaitedOutWithOneErrorLineAndOneInfoLine) {
  LogCapture log;
  constexpr int kReports = 500;
  {
    // Its pauses between tries take no time; the test waits for tries, not for time.
    FakePausingClock clock(absl::FromUnixSeconds(1'700'000'000));
    SpooledIntakeOptions options = Options();
    options.clock = &clock;
    std::unique_ptr<SpooledIntake> intake = StartIntake(std::move(options));
    ASSERT_NE(intake, nullptr);
    AcceptBasis(*intake, 0, 100);
    runner_->down = true;
    AcceptBasis(*intake, 100, kReports);
    clock.AwaitPauses(5);  // tries against the closed port, each followed by a pause
    runner_->down = false;
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  }
  ExpectStoredOnce(kReports);
  ExpectPositionsCoverOnce(kReports);
  const std::vector<std::string> lines = Entries(log);
  ASSERT_EQ(lines.size(), 2u) << absl::StrJoin(lines, "\n");
  EXPECT_THAT(lines[0], AllOf(HasSubstr("ERROR"), HasSubstr("database unavailable"),
                              HasSubstr("port ..."), Not(HasSubstr("127.0.0.1"))));
  EXPECT_THAT(lines[1], AllOf(HasSubstr("INFO"), HasSubstr("database available again"),
                              HasSubstr("waiting in the spool")));
}

TEST_F(SpooledIntakeTest, ATransactionWhoseOutcomeIsUnknownIsNotWrittenTwice) {
  LogCapture log;
  constexpr int kReports = 50;
  runner_->down = true;
  std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
  ASSERT_NE(intake, nullptr);
  AcceptBasis(*intake, 0, kReports);
  runner_->lose_next_commit = true;
  runner_->down = false;
  ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  intake.reset();
  EXPECT_FALSE(runner_->lose_next_commit);
  ExpectStoredOnce(kReports);
  ExpectPositionsCoverOnce(kReports);
}

TEST_F(SpooledIntakeTest, WhatWaitsAtAStopIsWrittenAtTheNextStartOnce) {
  constexpr int kStored = 50;
  constexpr int kReports = 200;
  {
    // Stored before the stop, in the segment file that the waiting ones keep.
    std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
    ASSERT_NE(intake, nullptr);
    AcceptBasis(*intake, 0, kStored);
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
    runner_->down = true;
    AcceptBasis(*intake, kStored, kReports);
    EXPECT_EQ(intake->Stop(), static_cast<uint64_t>(kReports - kStored));
  }
  runner_->down = false;
  {
    LogCapture log;
    std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
    ASSERT_NE(intake, nullptr);
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
    ExpectStoredOnce(kReports);
    // Only those not stored count as left waiting, in one line at start.
    const std::vector<std::string> entries = Entries(log);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0],
                AllOf(HasSubstr("INFO"),
                      HasSubstr(absl::StrCat("spool: the last run left ", kReports - kStored,
                                             " reports waiting ("))));
  }
  // A start with nothing left to write says nothing about it.
  LogCapture log;
  std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
  ASSERT_NE(intake, nullptr);
  ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  intake.reset();
  EXPECT_THAT(Entries(log), IsEmpty());
  ExpectStoredOnce(kReports);
}

TEST_F(SpooledIntakeTest, RecordsAnotherTransactionStoredMeanwhileAreNotWrittenAgain) {
  LogCapture log;
  constexpr int kReports = 100;
  // Positions 2 to 100 make one whole Take, which gathers until they are all there: a writer
  // that held exactly 2 to 50 would find that range's position row committed, as after an
  // outcome it could not know, and rightly mark it stored without meeting the conflict.
  SpooledIntakeOptions options = Options();
  options.batch_size = kReports - 1;
  options.gather = absl::Seconds(1);
  std::unique_ptr<SpooledIntake> intake = StartIntake(std::move(options));
  ASSERT_NE(intake, nullptr);
  AcceptBasis(*intake, 0, 1);  // position 1, written: the committed ranges were read
  ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  runner_->down = true;
  // Positions 2 to 100, accepted together (so that they share syncs and come within the gather),
  // taken and held by the writers.
  absl::BlockingCounter answered(kReports - 1);
  for (int i = 1; i < kReports; ++i) {
    service::BasisCurrentMonitor basis = Basis();
    basis.set_sysno(absl::StrCat("r", i));
    intake->Accept(basis, [&](absl::Status status, AfterAnswer) {
      EXPECT_TRUE(status.ok()) << status;
      answered.DecrementCount();
    });
  }
  answered.Wait();
  // Meanwhile a transaction the writers never saw (as one a killed process left waiting in the
  // database commits) stores the reports of positions 2 to 50 with their position row.
  ASSERT_TRUE(db().Exec("INSERT INTO monitor_basis (time, sys_no, cpu_total_percent, "
                        "connections, load_avg1, load_avg5, load_avg15) "
                        "SELECT now(), 'r' || g, 0, 0, 0, 0, 0 FROM generate_series(1, 49) g")
                  .ok());
  ASSERT_TRUE(db().Exec(absl::StrCat("INSERT INTO monitor_spool_position VALUES ('",
                                     intake->identity(), "', 2, 50)"))
                  .ok());
  runner_->down = false;
  ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
  intake.reset();
  ExpectStoredOnce(kReports);
  ExpectPositionsCoverOnce(kReports);
  // The writers that met the stored range (each batch that overlaps it once) said so, and
  // together marked its 49 positions stored.
  int marked = 0;
  for (const std::string& line : Entries(log)) {
    if (!absl::StrContains(line, "overlap a range")) continue;
    EXPECT_THAT(line, HasSubstr("INFO"));
    const std::vector<std::string> words = absl::StrSplit(line, ": ");
    marked += std::stoi(words.back());
  }
  EXPECT_EQ(marked, 49);
}

TEST_F(SpooledIntakeTest, ARecordThatWasBeingReadEachTimeTheServerEndedIsStillWritten) {
  // The spool hands such a record out alone (from two ends on), so that whatever it does, it does
  // alone; it is never dropped for the ends alone: a restart loop for another reason must not
  // lose reports that were acknowledged.
  for (uint32_t ends : {2, 3, 5}) {
    SCOPED_TRACE(absl::StrCat(ends, " ends"));
    ASSERT_TRUE(db().Exec(absl::StrCat("TRUNCATE monitor_spool_position, ", kTables)).ok());
    std::filesystem::remove_all(spool_dir_.Join("spool"));
    spool::SpoolOptions spool_options;
    spool_options.dir = spool_dir_.Join("spool");
    for (uint32_t end = 0; end < ends; ++end) {
      absl::StatusOr<std::unique_ptr<spool::Spool>> spool =
          spool::Spool::Open(spool_options, nullptr);
      ASSERT_TRUE(spool.ok()) << spool.status();
      if (end == 0) {
        service::BasisCurrentMonitor basis = Basis();
        basis.set_sysno("suspect");
        // 3: the kind byte of a basis report.
        ASSERT_TRUE(monitor::test::AppendAndWait(**spool, 3, basis.SerializeAsString()).ok());
      }
      // Handed out and never done: as when the process ends while reading it.
      ASSERT_EQ((*spool)->Take(1, 0, absl::ZeroDuration()).records.size(), 1u);
    }
    LogCapture log;
    std::unique_ptr<SpooledIntake> intake = StartIntake(Options());
    ASSERT_NE(intake, nullptr);
    ASSERT_EQ(intake->WaitIdle(absl::Minutes(1)), 0u);
    intake.reset();
    EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'suspect'"), 1);
    EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_spool_position"), 1);
    // Only the start's line about the report the last run left waiting.
    EXPECT_THAT(Entries(log), ElementsAre(HasSubstr("spool: the last run left 1 reports waiting")));
  }
}

TEST_F(SpooledIntakeTest, TheDatabaseRefusesOverlappingRangesOfOneSpool) {
  ASSERT_TRUE(
      db().Exec("INSERT INTO monitor_spool_position VALUES ('a', 10, 20), ('b', 10, 20)").ok());
  for (const char* range : {"5, 10", "20, 30", "12, 13", "1, 100", "10, 11"}) {
    SCOPED_TRACE(range);
    absl::Status status =
        db().Exec(absl::StrCat("INSERT INTO monitor_spool_position VALUES ('a', ", range, ")"));
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr("monitor_spool_position"));
  }
  EXPECT_TRUE(
      db().Exec("INSERT INTO monitor_spool_position VALUES ('a', 21, 30), ('a', 1, 9)").ok());
}

}  // namespace
}  // namespace monitor::intake
