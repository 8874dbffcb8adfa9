/*
 * Runs the service against a test database, calling its operations directly instead of over a gRPC
 * connection. The tests cover a local pool and executor, the process-wide pair, and a pool that
 * cannot connect. Because answers come before the writes, each test first checks the reply, then
 * waits for the executor to go idle, and only then looks at tables or log lines.
 */
#include "storage/server.h"

#include <memory>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "storage/db_test_fixture.h"
#include "storage/log_capture.h"
#include "storage/pool.h"
#include "storage/process_pool.h"
#include "storage/test_reports.h"

namespace monitor::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace test_reports;  // NOLINT: the reports of every test here

class ServerTest : public DatabaseTest {
 protected:
  // Calls all six operations once and checks each answer.
  void SendOneOfEach(server& service) {
    // Sized up front, so the addresses passed below stay valid and replies[i] pairs with
    // statuses[i].
    std::vector<service::ResultResponse> replies(6);
    std::vector<grpc::Status> statuses = {
        service.AddSystemInfoMonitor(nullptr, service::SystemInfoMonitor(), &replies[0]),
        service.AddAlarmInfoMonitor(nullptr, Alarm(2), &replies[1]),
        service.AddBasisCurrentMonitor(nullptr, Basis(), &replies[2]),
        service.AddMemoryCurrentMonitor(nullptr, service::MemoryCurrentMonitor(), &replies[3]),
        service.AddDiskCurrentMonitor(nullptr, Disks(1), &replies[4]),
        service.AddNetworkCurrentMonitor(nullptr, Networks(1), &replies[5]),
    };
    for (size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(statuses[i].ok());
      EXPECT_EQ(replies[i].code(), 0);
      EXPECT_EQ(replies[i].msg(), "ok");
    }
  }

  // As a fixture member it exists before a test body's pool and executor and outlives them, so it
  // is there for whatever their writer tasks log.
  LogCapture log_;
};

TEST_F(ServerTest, EveryReportIsAnsweredOkAndHandedToItsWriter) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  // Declared after the pool and before the service, so destruction runs in reverse: service,
  // executor, pool, each going before what it refers to.
  WriterExecutor executor(pool);
  server service(executor);
  SendOneOfEach(service);
  // ASSERT rather than EXPECT: with writers still running, the counts below would depend on
  // timing.
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  // One row per table, except that Alarm(2) gives one monitor_alarm row and two monitor_alarm_log
  // rows. Default-constructed reports are stored as well.
  EXPECT_THAT(db().Query("SELECT (SELECT count(*) FROM monitor_sys_info), "
                         "(SELECT count(*) FROM monitor_alarm), "
                         "(SELECT count(*) FROM monitor_alarm_log), "
                         "(SELECT count(*) FROM monitor_basis), "
                         "(SELECT count(*) FROM monitor_memory), "
                         "(SELECT count(*) FROM monitor_disk), "
                         "(SELECT count(*) FROM monitor_network)")
                  .value(),
              ElementsAre(ElementsAre("1", "1", "2", "1", "1", "1", "1")));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ServerTest, TheProcessWidePoolServesTheDefaultServer) {
  Pool& pool = CreateProcessPool(Uri());
  EXPECT_EQ(&CreateProcessPool("host=elsewhere"), &pool);  // created once, never replaced
  EXPECT_EQ(&ProcessPool(), &pool);
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  EXPECT_TRUE(pool.Ping().ok());
  server service;
  service::ResultResponse reply;
  EXPECT_TRUE(service.AddBasisCurrentMonitor(nullptr, Basis(), &reply).ok());
  // The process-wide executor is not destroyed with the test, so this wait is what lets the row
  // arrive before it is counted.
  EXPECT_EQ(ProcessWriters().WaitIdle(absl::Minutes(1)), 0u);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), 1);
}

TEST_F(ServerTest, ReportsAreAnsweredOkWhenTheDatabaseIsUnreachable) {
  // Connecting fails only when a writer needs a connection, so the replies are still ok and the
  // failure shows in the log alone.
  Pool pool("host=127.0.0.1 port=1 sslmode=disable");
  WriterExecutor executor(pool);
  server service(executor);
  SendOneOfEach(service);
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(1)), 0u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  // Five reports log one line each and the alarm logs two: 5 + 2 = 7.
  EXPECT_EQ(lines.size(), 7u);  // one per statement; the alarm has two
  for (const LogCapture::Line& line : lines) {
    EXPECT_THAT(line.message, HasSubstr("Connection refused"));
  }
}

}  // namespace
}  // namespace monitor::storage
