/*
 * Drives the in-memory intake through its public calls, against a live database, an unreachable
 * address and a runner that fails everything. The common path is to hand reports in, wait with
 * WaitIdle until none is pending, then compare stored rows and captured log lines, since a write
 * failure comes after the answer and shows only in the log. Where a test needs reports to stay
 * pending, it locks monitor_basis so that writers block in their inserts, and checks queue, writer
 * count or bytes before releasing it. The lock has to be released before waiting for the intake to
 * empty.
 */
#include "intake/memory_intake.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "intake/testing/accept.h"
#include "intake/testing/test_reports.h"
#include "logging/testing/log_capture.h"
#include "storage/pool.h"
#include "storage/testing/database_test.h"

namespace monitor::intake {
namespace {

using logging::test::LogCapture;
using storage::Pool;
using storage::test::DatabaseTest;
using storage::test::TableLock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace test;  // NOLINT: the reports of every test here

class MemoryIntakeTest : public DatabaseTest {
 protected:
  int64_t StoredReports() { return QueryCount("SELECT count(*) FROM monitor_basis"); }

  // Hands one report of each kind to `intake`.
  static void AcceptOneOfEach(ReportIntake& intake) {
    EXPECT_TRUE(AcceptNow(intake, service::SystemInfoMonitor()).ok());
    // The alarm is the one report here that makes two statements, so six reports give seven; its
    // two log entries give two rows in monitor_alarm_log beside one in monitor_alarm.
    EXPECT_TRUE(AcceptNow(intake, Alarm(2)).ok());
    EXPECT_TRUE(AcceptNow(intake, Basis()).ok());
    EXPECT_TRUE(AcceptNow(intake, service::MemoryCurrentMonitor()).ok());
    EXPECT_TRUE(AcceptNow(intake, Disks(1)).ok());
    EXPECT_TRUE(AcceptNow(intake, Networks(1)).ok());
  }

  LogCapture log_;
};

// Fails every statement with one error, as a database that refuses everything would, without
// sending anything.
class FailingRunner final : public storage::StatementRunner {
 public:
  explicit FailingRunner(absl::Status error) : error_(std::move(error)) {}
  // A positive limit puts the intake in its grouped mode, where a worker may take several waiting
  // reports at once.
  int64_t max_open_conns() const override { return 2; }
  void ExecuteBatch(absl::Span<const storage::Statement* const>,
                    absl::Span<absl::Status> results) override {
    for (absl::Status& result : results) result = error_;
  }
  storage::TransactionResult ExecuteTransaction(
      absl::Span<const storage::Statement* const>) override {
    // In batch mode this outcome makes WriteTogether halve the batch down to single reports, which
    // then run one by one; kFailed would log the whole batch at once.
    return {storage::TransactionResult::Outcome::kRefused, error_};
  }
  storage::TransactionResult ExecuteEachInTransaction(absl::Span<const storage::Statement* const>,
                                                      absl::Span<absl::Status> results,
                                                      absl::Span<const storage::Statement* const>,
                                                      bool) override {
    for (absl::Status& result : results) result = error_;
    return {storage::TransactionResult::Outcome::kRefused, error_};
  }
  absl::StatusOr<std::vector<std::vector<std::string>>> Query(const storage::Statement&) override {
    return error_;
  }

 private:
  const absl::Status error_;
};

TEST_F(MemoryIntakeTest, EveryReportKindReachesItsRows) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  // Declared after the pool so that it is destroyed first: its destructor joins workers that still
  // use the pool.
  MemoryIntake executor(pool);
  AcceptOneOfEach(executor);
  // The pending count drops only after a worker's statements have been answered, so zero here
  // means the rows can be queried.
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_THAT(db().Query("SELECT (SELECT count(*) FROM monitor_sys_info), "
                         "(SELECT count(*) FROM monitor_alarm), "
                         "(SELECT count(*) FROM monitor_alarm_log), "
                         "(SELECT count(*) FROM monitor_basis), "
                         "(SELECT count(*) FROM monitor_memory), "
                         "(SELECT count(*) FROM monitor_disk), "
                         "(SELECT count(*) FROM monitor_network)")
                  .value(),
              ElementsAre(ElementsAre("1", "1", "2", "1", "1", "1", "1")));
  // Accept answers OK before anything is written, so a failed statement would show up only here.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(MemoryIntakeTest, AnUnreachableDatabaseGivesOneLinePerStatement) {
  // Port 1 on the local machine is expected to have no listener, so connecting fails at once
  // instead of timing out.
  Pool pool("host=127.0.0.1 port=1 sslmode=disable");
  MemoryIntake executor(pool);
  AcceptOneOfEach(executor);
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  EXPECT_EQ(lines.size(), 7u);  // one per statement; the alarm has two
  for (const LogCapture::Line& line : lines) {
    EXPECT_THAT(line.message, HasSubstr("Connection refused"));
  }
}

TEST_F(MemoryIntakeTest, AFailedStatementIsLoggedWithItsReportFromItsWriter) {
  FailingRunner runner(absl::InternalError("ERROR: the disk is full (SQLSTATE 53100)"));
  MemoryIntake executor(runner);
  service::BasisCurrentMonitor report = Basis();
  report.set_sysno(kChinese);
  EXPECT_TRUE(AcceptNow(executor, report).ok());
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].caller, HasSubstr("intake/planner.cc:"));
  EXPECT_EQ(lines[0].message,
            "ERROR: the disk is full (SQLSTATE 53100){\"sysNo\":\"中文：磁盘已满\","
            "\"cpuTotalPercent\":12.5,\"connections\":30,\"time\":\"2024-07-24T14:01:40+08:00\"}");
}

TEST_F(MemoryIntakeTest, RunsAsManyWritersAsTheOpenLimitAndCountsWhatIsPending) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(3);
  MemoryIntakeOptions options;
  options.max_batch = 2;  // more waits than the busy writers take: every writer is wanted
  MemoryIntake executor(pool, options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
  // Reports a writer has already taken still count. Three writers hold at most two each, so at
  // least 44 of the 50 are in the queue once all three are blocked.
  EXPECT_EQ(executor.Pending(), 50u);
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 3; }, "three blocked writers");
  EXPECT_EQ(Backends(), 3);
  EXPECT_EQ(pool.Stats().waiting, 0);  // the executor, not the pool, holds the rest back
  // With every writer blocked the grace runs out, and the call returns what is left instead of
  // waiting on.
  EXPECT_EQ(executor.WaitIdle(absl::Milliseconds(1)), 50u);

  (*lock)->Release();
  EXPECT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(executor.Pending(), 0u);
  EXPECT_EQ(StoredReports(), 50);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(MemoryIntakeTest, WithoutOpenLimitEveryReportGetsAWriterAtOnce) {
  Pool pool(Uri());
  MemoryIntake executor(pool);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  // With no open limit a worker takes one task, and Enqueue starts another whenever more tasks
  // wait than workers are idle. Blocked workers are not idle, so twelve reports need twelve
  // threads.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 12; }, "twelve blocked writers");
  (*lock)->Release();
  EXPECT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(StoredReports(), 12);
}

TEST_F(MemoryIntakeTest, DestructionDropsWhatHasNotStartedAndFinishesTheRest) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  MemoryIntakeOptions options;
  // The single writer takes one report at a time, so nine of the ten are still queued when it
  // blocks on the table.
  options.max_batch = 1;
  auto executor = std::make_unique<MemoryIntake>(pool, options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(AcceptNow(*executor, Basis()).ok());
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "the running writer");
  // The destructor waits for the running writer, which waits for the table lock. Called on this
  // thread it would never return, because the release comes after it.
  std::thread destroy([&] { executor.reset(); });
  (*lock)->Release();
  destroy.join();
  EXPECT_EQ(StoredReports(), 1);
}

TEST_F(MemoryIntakeTest, PastThePendingBudgetReportsAreRefusedAndNothingAcceptedIsLost) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  MemoryIntakeOptions options;
  options.max_batch = 1;
  options.max_pending_bytes = 8192;
  MemoryIntake executor(pool, options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();

  std::vector<std::string> accepted;
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    service::BasisCurrentMonitor report = Basis();
    report.set_sysno(absl::StrCat("h-", i));
    absl::Status status = AcceptNow(executor, report);
    if (status.ok()) {
      accepted.push_back(report.sysno());
      EXPECT_LE(executor.PendingBytes(), 8192);
      continue;
    }
    ++refused;
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(status.message()),
                ::testing::MatchesRegex("server overloaded: [0-9]+ reports \\([0-9]+ bytes\\) "
                                        "waiting for the database"));
  }
  ASSERT_GT(refused, 0);
  ASSERT_GT(accepted.size(), 10u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  // An accepted report would end the episode and add an INFO line, so a single line also shows
  // that nothing was accepted after the first logged refusal.
  ASSERT_EQ(lines.size(), 1u);  // one line for the whole episode
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].message, HasSubstr("server overloaded: refusing reports: "));

  (*lock)->Release();
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  // Each task gives back exactly the bytes it was charged on entry; any difference would remain
  // here as a surplus or a negative count.
  EXPECT_EQ(executor.PendingBytes(), 0);
  std::vector<std::vector<std::string>> stored =
      db().Query("SELECT sys_no FROM monitor_basis ORDER BY time, sys_no").value();
  std::vector<std::string> stored_names;
  for (const auto& row : stored) stored_names.push_back(row[0]);
  // Both lists are sorted the same way before comparing: h-2 was submitted before h-10, but as a
  // string h-10 comes first.
  std::sort(stored_names.begin(), stored_names.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(stored_names, accepted);  // every accepted report, and no refused one

  // The episode ends with the next accepted report, not when the queue empties. Its line is logged
  // before the answer, so there is no need to wait for the write.
  EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
  lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, "INFO");
  EXPECT_EQ(lines[1].message, absl::StrCat("server no longer overloaded: ", refused,
                                           " reports were refused while the database fell behind"));
}

TEST_F(MemoryIntakeTest, UnknownFieldsAreDroppedBeforeAReportWaits) {
  Pool pool(Uri());
  MemoryIntakeOptions options;
  // Far less than the extra field below: if its 1 MiB were counted, the report would be refused.
  options.max_pending_bytes = 64 * 1024;
  MemoryIntake executor(pool, options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  // A basis report followed by a 1 MiB field the schema does not have (field 99, bytes).
  std::string wire = Basis().SerializeAsString();
  // The first two bytes are the tag, 99 * 8 + 2 = 794 as a varint, where 2 means length-delimited.
  // The other three are the length, 64 * 2^14 = 1048576, which must match the number of x's or
  // parsing fails.
  wire += std::string("\x9a\x06\x80\x80\x40", 5) + std::string(1 << 20, 'x');
  service::BasisCurrentMonitor report;
  ASSERT_TRUE(report.ParseFromString(wire));
  // Parsing keeps unknown fields, so the report really carries the extra megabyte when it is
  // handed over.
  ASSERT_GT(report.SpaceUsedLong(), 1u << 20);
  EXPECT_TRUE(AcceptNow(executor, std::move(report)).ok());
  // Read while the table lock still keeps the report pending; afterwards the count would be zero
  // whatever it had held.
  EXPECT_LT(executor.PendingBytes(), 4096);
  (*lock)->Release();
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(StoredReports(), 1);
}

TEST_F(MemoryIntakeTest, AWriterThatCannotStartRefusesOnlyWhatNoWorkerWillWrite) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(4);
  MemoryIntakeOptions options;
  int threads_allowed = 0;
  options.start_thread = [&threads_allowed](std::function<void()> work) {
    // Each call uses up one permit, even a refused one, so the count can go below zero and is set
    // afresh below. The plain int needs no lock: threads are started only from Enqueue, on the
    // thread handing in the report.
    if (threads_allowed-- <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(work));
  };
  MemoryIntake executor(pool, options);

  absl::Status refused = AcceptNow(executor, Basis());
  EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(refused.message()), HasSubstr("cannot start a writer thread"));
  // The report was queued before the start was tried, so the refusal has to take it out again
  // along with its count.
  EXPECT_EQ(executor.Pending(), 0u);

  // One worker runs; a second that cannot start leaves the report to it.
  threads_allowed = 1;
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
  EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
  (*lock)->Release();
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  // Only one thread was permitted, so the same worker wrote both reports.
  EXPECT_EQ(StoredReports(), 2);
}

}  // namespace
}  // namespace monitor::intake
