/*
 * Runs the executor against a real test database and checks how many writers work at once, what
 * gets stored and what gets logged. Three situations are forced: a table lock that holds inserts
 * halfway, a port that refuses connections, and a runner that fails without a database. Tests
 * submit reports, wait for the expected state, and then read row counts or captured log lines.
 * Writers work in the background, so those readings mean something after WaitIdle has returned 0
 * or while the lock keeps the writers still.
 */
#include "intake/writer_executor.h"

#include <memory>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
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

class WriterExecutorTest : public DatabaseTest {
 protected:
  // Counts monitor_basis alone, which is enough because the tests that use it submit nothing but
  // Basis reports, at one row per report.
  int64_t StoredReports() { return QueryCount("SELECT count(*) FROM monitor_basis"); }

  // Hands one report of each kind to `intake`.
  static void AcceptOneOfEach(ReportIntake& intake) {
    // The disk and network reports carry one entry because an empty list would give no statement,
    // and the tests rely on seven: one for each of five kinds and two for the alarm.
    intake.Accept(service::SystemInfoMonitor());
    intake.Accept(Alarm(2));
    intake.Accept(Basis());
    intake.Accept(service::MemoryCurrentMonitor());
    intake.Accept(Disks(1));
    intake.Accept(Networks(1));
  }

  LogCapture log_;
};

// Fails every statement with one error, as a database that refuses everything would, without
// sending anything.
class FailingRunner final : public storage::StatementRunner {
 public:
  // The error is const and a batch writes nothing but its own results span, so concurrent calls
  // share no changing state.
  explicit FailingRunner(absl::Status error) : error_(std::move(error)) {}
  int64_t max_open_conns() const override { return 2; }
  void ExecuteBatch(absl::Span<const storage::Statement* const>,
                    absl::Span<absl::Status> results) override {
    for (absl::Status& result : results) result = error_;
  }

 private:
  const absl::Status error_;
};

TEST_F(WriterExecutorTest, EveryReportKindReachesItsRows) {
  // The pool is declared before the executor so that it is destroyed after it; the executor's
  // writers may still need connections while it shuts down.
  Pool pool(Uri());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  WriterExecutor executor(pool);
  AcceptOneOfEach(executor);
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  // One query fetches the seven counts as a single row. Alarm(2) accounts for the 1 in
  // monitor_alarm and the 2 in monitor_alarm_log.
  EXPECT_THAT(db().Query("SELECT (SELECT count(*) FROM monitor_sys_info), "
                         "(SELECT count(*) FROM monitor_alarm), "
                         "(SELECT count(*) FROM monitor_alarm_log), "
                         "(SELECT count(*) FROM monitor_basis), "
                         "(SELECT count(*) FROM monitor_memory), "
                         "(SELECT count(*) FROM monitor_disk), "
                         "(SELECT count(*) FROM monitor_network)")
                  .value(),
              ElementsAre(ElementsAre("1", "1", "2", "1", "1", "1", "1")));
  // A failed statement would have logged a line, so an empty log shows that none failed.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(WriterExecutorTest, AnUnreachableDatabaseGivesOneLinePerStatement) {
  // A loopback port with no listener refuses at once, so the test doesn't have to sit through a
  // connection timeout.
  Pool pool("host=127.0.0.1 port=1 sslmode=disable");
  WriterExecutor executor(pool);
  AcceptOneOfEach(executor);
  // Zero here means nothing is pending, not that anything was stored: failed reports leave the
  // count too.
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  EXPECT_EQ(lines.size(), 7u);  // one per statement; the alarm has two
  for (const LogCapture::Line& line : lines) {
    EXPECT_THAT(line.message, HasSubstr("Connection refused"));
  }
}

TEST_F(WriterExecutorTest, AFailedStatementIsLoggedWithItsReportFromItsWriter) {
  FailingRunner runner(absl::InternalError("ERROR: the disk is full (SQLSTATE 53100)"));
  WriterExecutor executor(runner);
  service::BasisCurrentMonitor report = Basis();
  report.set_sysno(kChinese);
  executor.Accept(report);
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].caller, HasSubstr("intake/writers.cc:"));
  EXPECT_EQ(lines[0].message,
            "ERROR: the disk is full (SQLSTATE 53100){\"sysNo\":\"中文：磁盘已满\","
            "\"cpuTotalPercent\":12.5,\"connections\":30,\"time\":\"2024-07-24T14:01:40+08:00\"}");
}

TEST_F(WriterExecutorTest, RunsAsManyWritersAsTheOpenLimitAndCountsWhatIsPending) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(3);
  WriterExecutor executor(pool);
  // The lock is taken before the first Submit; otherwise some inserts could finish early and the
  // exact counts below would vary.
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 50; ++i) executor.Submit(Basis());
  // Pending includes reports already with a writer: three writers are blocked or about to be, yet
  // the count is the full 50.
  EXPECT_EQ(executor.Pending(), 50u);
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 3; }, "three blocked writers");
  // Without a filter this also counts connections that aren't waiting on a lock, so it rules out a
  // fourth one sitting beside the three blocked writers.
  EXPECT_EQ(Backends(), 3);
  EXPECT_EQ(pool.Stats().waiting, 0);  // the executor, not the pool, holds the rest back
  // The lock is still held, so this wait must time out, and it then returns the number of reports
  // left.
  EXPECT_EQ(executor.WaitIdle(absl::Milliseconds(1)), 50u);

  (*lock)->Release();
  EXPECT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(executor.Pending(), 0u);
  EXPECT_EQ(StoredReports(), 50);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(WriterExecutorTest, WithoutOpenLimitEveryReportGetsAWriterAtOnce) {
  Pool pool(Uri());
  WriterExecutor executor(pool);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 12; ++i) executor.Submit(Basis());
  // No open limit was set on this pool, so twelve reports must produce twelve simultaneous lock
  // waits; a hidden cap would leave this wait unsatisfied.
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 12; }, "twelve blocked writers");
  (*lock)->Release();
  EXPECT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(StoredReports(), 12);
}

TEST_F(WriterExecutorTest, DestructionDropsWhatHasNotStartedAndFinishesTheRest) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  WriterExecutorOptions options;
  // One connection and batches of one leave a single report at the database while the other nine
  // stay in the executor.
  options.max_batch = 1;
  auto executor = std::make_unique<WriterExecutor>(pool, options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 10; ++i) executor->Submit(Basis());
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "the running writer");
  std::thread destroy([&] { executor.reset(); });
  (*lock)->Release();
  destroy.join();
  EXPECT_EQ(StoredReports(), 1);
}

}  // namespace
}  // namespace monitor::intake
