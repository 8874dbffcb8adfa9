// Batch mode against the real database: the rows and the failure lines it gives are those of
// one statement per report.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "intake/memory_intake.h"
#include "intake/testing/accept.h"
#include "intake/testing/bad_reports.h"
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
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using namespace test;  // NOLINT: the reports and texts of every test here

using Rows = std::vector<std::vector<std::string>>;
using Submit = std::function<void(MemoryIntake&)>;

constexpr char kTables[] =
    "monitor_sys_info, monitor_alarm, monitor_alarm_log, monitor_basis, monitor_memory, "
    "monitor_disk, monitor_network";

// The pool, counting the transactions it runs: a batch is one transaction.
class CountingRunner final : public storage::StatementRunner {
 public:
  explicit CountingRunner(Pool& pool) : pool_(pool) {}
  int64_t max_open_conns() const override { return pool_.max_open_conns(); }
  void ExecuteBatch(absl::Span<const storage::Statement* const> statements,
                    absl::Span<absl::Status> results) override {
    ++batches_;
    pool_.ExecuteBatch(statements, results);
  }
  storage::TransactionResult ExecuteTransaction(
      absl::Span<const storage::Statement* const> statements) override {
    ++transactions_;
    return pool_.ExecuteTransaction(statements);
  }
  storage::TransactionResult ExecuteEachInTransaction(
      absl::Span<const storage::Statement* const> each, absl::Span<absl::Status> results,
      absl::Span<const storage::Statement* const> then, bool commit) override {
    ++transactions_;
    return pool_.ExecuteEachInTransaction(each, results, then, commit);
  }
  absl::StatusOr<std::vector<std::vector<std::string>>> Query(
      const storage::Statement& query) override {
    return pool_.Query(query);
  }
  int transactions() const { return transactions_; }
  int batches() const { return batches_; }

 private:
  Pool& pool_;
  std::atomic<int> transactions_ = 0;
  std::atomic<int> batches_ = 0;  // calls of ExecuteBatch: statements each on its own
};

// What a run of the executor left behind.
struct Outcome {
  Rows rows;                       // every row of every table, as text, sorted within its table
  std::vector<std::string> lines;  // level, caller and message of each line logged
  int transactions = 0;
};

class BatchTest : public DatabaseTest {
 protected:
  // Options for an executor whose workers start to work only once `gate` opens, so that the
  // reports submitted before wait together.
  MemoryIntakeOptions GatedOptions(size_t batch_size, absl::Notification* gate) {
    MemoryIntakeOptions options;
    options.batch_size = batch_size;
    options.context.clock = &clock_;
    options.context.zone = absl::FixedTimeZone(8 * 3600);
    options.context.new_alarm_id = +[]() -> absl::StatusOr<std::string> {
      return std::string("6f1c1a52-6a3e-4c55-9a62-0d1f5b0e7a11");
    };
    options.start_thread = [gate](std::function<void()> work) {
      return std::thread([gate, work = std::move(work)] {
        gate->WaitForNotification();
        work();
      });
    };
    return options;
  }

  // Submits reports with `submit` to an executor on one connection whose worker starts only once
  // all of them wait, so a batch takes as many as batch_size allows; waits until all are written,
  // then reads back the rows and empties the tables.
  Outcome WriteAll(size_t batch_size, const Submit& submit) {
    LogCapture log;
    Outcome outcome;
    {
      Pool pool(Uri());
      pool.SetMaxOpenConns(1);
      pool.SetMaxIdleConns(1);
      CountingRunner runner(pool);
      absl::Notification all_submitted;
      MemoryIntake executor(runner, GatedOptions(batch_size, &all_submitted));
      submit(executor);
      all_submitted.Notify();
      EXPECT_EQ(executor.WaitIdle(absl::Minutes(5)), 0u);
      outcome.transactions = runner.transactions();
    }
    for (absl::string_view table : absl::StrSplit(kTables, ", ")) {
      auto rows = db().Query(absl::StrCat("SELECT '", table, "' || t::text FROM ", table,
                                          " t ORDER BY t::text COLLATE \"C\""));
      EXPECT_TRUE(rows.ok()) << rows.status();
      if (rows.ok()) outcome.rows.insert(outcome.rows.end(), rows->begin(), rows->end());
    }
    for (const LogCapture::Line& line : log.Lines()) {
      outcome.lines.push_back(absl::StrCat(line.level, " ", line.caller, " ", line.message));
    }
    EXPECT_TRUE(db().Exec(absl::StrCat("TRUNCATE ", kTables)).ok());
    return outcome;
  }

  FakeClock clock_{absl::FromUnixMicros(1721800900123456)};
};

// Reports of all six kinds with the values that are easiest to get wrong.
void SubmitAllKinds(MemoryIntake& executor) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  service::SystemInfoMonitor system;
  system.set_sysno(kHostile);
  system.set_platform(kChinese);
  system.set_platformfamily(kQuotes);
  system.set_hostname("host\nname");
  system.set_time("0001-01-01T00:00:00Z");
  system.set_cpuphysicalcnt(std::numeric_limits<int32_t>::max());
  system.set_cpulogicalcnt(std::numeric_limits<int32_t>::min());
  EXPECT_TRUE(AcceptNow(executor, system).ok());
  EXPECT_TRUE(AcceptNow(executor, service::SystemInfoMonitor()).ok());

  EXPECT_TRUE(AcceptNow(executor, Alarm(0)).ok());
  EXPECT_TRUE(AcceptNow(executor, Alarm(3)).ok());

  for (double value : {kNaN, kInf, -kInf, -0.0, 0.1, 1e300}) {
    service::BasisCurrentMonitor basis = Basis();
    basis.set_cputotalpercent(value);
    basis.set_loadavg1(-value);
    basis.set_connections(value > 0 ? kMax : kMin);
    basis.set_time(value > 1 ? "9999-12-31T23:59:59.999999Z" : "0001-01-01T00:00:00Z");
    basis.set_sysno(kChinese);
    EXPECT_TRUE(AcceptNow(executor, basis).ok());
  }

  service::MemoryCurrentMonitor memory;
  memory.set_sysno("m");
  memory.set_virtualtotalmemory(static_cast<uint64_t>(kMax));
  memory.set_swapusedmemory(1);
  EXPECT_TRUE(AcceptNow(executor, memory).ok());
  EXPECT_TRUE(AcceptNow(executor, service::MemoryCurrentMonitor()).ok());

  EXPECT_TRUE(AcceptNow(executor, Disks(0)).ok());
  EXPECT_TRUE(AcceptNow(executor, Disks(4)).ok());
  service::DiskCurrentMonitor disks = Disks(2);
  disks.mutable_disklist(1)->set_readbytes(kNaN);
  disks.mutable_disklist(1)->set_writecount(-0.0);
  EXPECT_TRUE(AcceptNow(executor, disks).ok());

  EXPECT_TRUE(AcceptNow(executor, Networks(0)).ok());
  service::NetworkCurrentMonitor networks = Networks(4);
  networks.mutable_networklist(2)->set_netbytesrecv(-kInf);
  networks.mutable_networklist(3)->set_netbytessent(kNaN);
  EXPECT_TRUE(AcceptNow(executor, networks).ok());
}

TEST_F(BatchTest, BatchesStoreTheSameRowsAsOneStatementPerReport) {
  Outcome alone = WriteAll(0, SubmitAllKinds);
  EXPECT_EQ(alone.transactions, 0);
  EXPECT_THAT(alone.lines, IsEmpty());
  ASSERT_EQ(alone.rows.size(), 25u);
  for (size_t batch_size : {1000, 3}) {
    SCOPED_TRACE(absl::StrCat("batch-size ", batch_size));
    Outcome batched = WriteAll(batch_size, SubmitAllKinds);
    EXPECT_EQ(batched.rows, alone.rows);
    EXPECT_THAT(batched.lines, IsEmpty());
    // 17 reports, 15 of which give rows: one transaction, or one for most batches of three.
    if (batch_size == 3) {
      EXPECT_GE(batched.transactions, 4);
    } else {
      EXPECT_EQ(batched.transactions, 1);
    }
  }
}

TEST_F(BatchTest, ABadReportFailsAloneWithItsOwnLine) {
  Outcome alone = WriteAll(0, AcceptWithBadOnes);
  ASSERT_EQ(alone.lines.size(), 4u);
  Outcome batched = WriteAll(1000, AcceptWithBadOnes);
  EXPECT_EQ(batched.rows, alone.rows);
  EXPECT_THAT(batched.lines, UnorderedElementsAreArray(alone.lines));
  EXPECT_GT(batched.transactions, 1);  // the batch was split
  // 19 basis rows, 5 alarms and the 8 items of the good ones.
  EXPECT_EQ(batched.rows.size(), 32u);
}

// While a writer waits for the database, the reports that arrive wait for it and go together
// into its next turn (in batch mode, its next transaction); another writer starts only for what is
// beyond a writer's share.
TEST_F(BatchTest, LaterReportsJoinTheNextTransaction) {
  struct Case {
    size_t batch_size;  // 0: per-report mode, a share of max_batch
    size_t max_batch;
    int later;        // reports submitted while the first one's transaction is held up
    int64_t writers;  // the writers blocked on the lock at the end
  };
  for (const Case& c :
       {Case{1000, 32, 50, 1}, Case{10, 32, 15, 2}, Case{0, 32, 20, 1}, Case{0, 10, 15, 2}}) {
    SCOPED_TRACE(absl::StrCat("batch-size ", c.batch_size, ", max_batch ", c.max_batch, ", ",
                              c.later, " later"));
    LogCapture log;
    Pool pool(Uri());
    pool.SetMaxOpenConns(4);
    pool.SetMaxIdleConns(4);
    CountingRunner runner(pool);
    MemoryIntakeOptions options;
    options.batch_size = c.batch_size;
    options.max_batch = c.max_batch;
    {
      MemoryIntake executor(runner, options);
      auto lock = TableLock::Take(db(), "monitor_basis");
      ASSERT_TRUE(lock.ok()) << lock.status();
      EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
      WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "the first writer");
      for (int i = 0; i < c.later; ++i) EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
      if (c.writers > 1) {
        WaitFor([&] { return Backends("wait_event_type = 'Lock'") == c.writers; },
                "a writer for what is beyond the first one's batch");
      }
      (*lock)->Release();
      ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
    }
    EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), 1 + c.later);
    if (c.writers == 1 && c.batch_size > 0) {
      EXPECT_EQ(runner.transactions(), 1);  // the later ones, together
    }
    if (c.writers == 1 && c.batch_size == 0) {
      EXPECT_EQ(runner.batches(), 2);  // the first report, then the later ones together
    }
    EXPECT_THAT(log.Lines(), IsEmpty());
    ASSERT_TRUE(db().Exec("TRUNCATE monitor_basis").ok());
  }
}

TEST_F(BatchTest, ABatchCutOffByALostConnectionIsNeverSentTwice) {
  LogCapture log;
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  absl::Notification all_submitted;
  MemoryIntake executor(pool, GatedOptions(1000, &all_submitted));
  auto lock = TableLock::Take(db(), "monitor_memory");
  ASSERT_TRUE(lock.ok()) << lock.status();
  constexpr int kReports = 300;
  // One batch of all the reports, held up by the lock on the memory table until its connection
  // is lost.
  for (int i = 0; i < kReports; ++i) {
    service::MemoryCurrentMonitor memory;
    memory.set_sysno(absl::StrCat("r", i));
    service::BasisCurrentMonitor basis = Basis();
    basis.set_sysno(absl::StrCat("r", i));
    EXPECT_TRUE(i % 3 == 0 ? AcceptNow(executor, memory).ok() : AcceptNow(executor, basis).ok());
  }
  all_submitted.Notify();
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "a blocked writer");
  TerminateBackends();
  (*lock)->Release();
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);

  // Every report is stored once, or logged once, never both.
  auto stored = db().Query(
      "SELECT sys_no, count(*) FROM (SELECT sys_no FROM monitor_basis UNION ALL "
      "SELECT sys_no FROM monitor_memory) s GROUP BY sys_no");
  ASSERT_TRUE(stored.ok()) << stored.status();
  std::vector<int> seen(kReports, 0);
  for (const std::vector<std::string>& row : *stored) {
    EXPECT_EQ(row[1], "1") << row[0];
    int i = std::stoi(row[0].substr(1));
    ++seen[i];
  }
  std::vector<LogCapture::Line> lines = log.Lines();
  for (const LogCapture::Line& line : lines) {
    size_t at = line.message.find("\"sysNo\":\"r");
    ASSERT_NE(at, std::string::npos) << line.message;
    ++seen[std::stoi(line.message.substr(at + 10))];
  }
  for (int i = 0; i < kReports; ++i) EXPECT_EQ(seen[i], 1) << "report r" << i;
  EXPECT_FALSE(lines.empty());  // the cut-off batch is logged, not sent again

  // The executor goes on writing with a new connection.
  EXPECT_TRUE(AcceptNow(executor, Basis()).ok());
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'h-01'"), 1);
}

}  // namespace
}  // namespace monitor::intake
