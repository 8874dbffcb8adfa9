/*
 * Runs the executor against a real database while a lock on monitor_basis blocks the inserts, so
 * that running, waiting and dropped tasks can be observed at a standstill. Each test submits
 * reports, waits until the expected number of backends hangs on the lock, then releases it and
 * counts the rows that arrived. The pool is declared before the executor, which must not outlive
 * it.
 */
#include "storage/writer_executor.h"

#include <memory>
#include <thread>

#include "gtest/gtest.h"
#include "storage/db_test_fixture.h"
#include "storage/log_capture.h"
#include "storage/pool.h"
#include "storage/test_reports.h"

namespace monitor::storage {
namespace {

using test_reports::Basis;

class WriterExecutorTest : public DatabaseTest {
 protected:
  int64_t StoredReports() { return QueryCount("SELECT count(*) FROM monitor_basis"); }

  LogCapture log_;
};

TEST_F(WriterExecutorTest, RunsAsManyWritersAsTheOpenLimitAndCountsWhatIsPending) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(3);
  pool.SetMaxIdleConns(3);
  WriterExecutor executor(pool);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 50; ++i) executor.Submit(Basis());
  EXPECT_EQ(executor.Pending(), 50u);
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 3; }, "three blocked writers");
  EXPECT_EQ(Backends(), 3);
  EXPECT_EQ(pool.Stats().waiting, 0);  // the executor, not the pool, holds the rest back
  // Nothing can finish under the lock, so the short grace runs out and the three running tasks
  // count along with the waiting ones.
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
  // Without an open limit a worker takes a single task, so twelve reports need twelve connections.
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 12; }, "twelve blocked writers");
  (*lock)->Release();
  EXPECT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(StoredReports(), 12);
}

TEST_F(WriterExecutorTest, DestructionDropsWhatHasNotStartedAndFinishesTheRest) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  WriterExecutorOptions options;
  // With a larger batch the one worker could take several waiting reports, and those would count
  // as started.
  options.max_batch = 1;
  auto executor = std::make_unique<WriterExecutor>(pool, options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  for (int i = 0; i < 10; ++i) executor->Submit(Basis());
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "the running writer");
  // The destructor joins the blocked worker, so it needs a thread of its own while this one
  // releases the lock.
  std::thread destroy([&] { executor.reset(); });
  (*lock)->Release();
  destroy.join();
  EXPECT_EQ(StoredReports(), 1);
}

}  // namespace
}  // namespace monitor::storage
