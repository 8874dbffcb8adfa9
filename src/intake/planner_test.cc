/*
 * Tests the report writers through a real database: a report is handed to a `MemoryIntake`, the
 * test waits until the intake is idle, then reads the stored rows with SQL and the captured log
 * lines. The expectations cover exact values, times, alarm identifiers, the limit on bound values,
 * and what is logged when a statement fails. The fixture's clock and zone replace the real ones,
 * so alarm times can be compared exactly. One test needs no database and compares the texts
 * prepared in advance with those the writers produce.
 */
#include "intake/planner.h"

#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "intake/memory_intake.h"
#include "intake/testing/accept.h"
#include "intake/testing/test_reports.h"
#include "logging/testing/log_capture.h"
#include "storage/pool.h"
#include "storage/testing/database_test.h"

namespace monitor::intake {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Rows = std::vector<std::vector<std::string>>;
using namespace test;  // NOLINT: the reports and texts of every test here
using logging::test::LogCapture;
using storage::Pool;
using storage::test::DatabaseTest;
using storage::test::TableLock;

// 2024-07-24T06:01:40.123456Z, the alarm writer's "now".
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2024, 7, 24, 6, 1, 40), absl::UTCTimeZone()) +
    absl::Microseconds(123456);

// Holds what a write needs. Members are destroyed in reverse order, so `executor_` has to stay
// last: it goes first, while the pool, the clock it points to and the log capture still exist.
class WriterTest : public DatabaseTest {
 protected:
  void SetUp() override {
    // Stops here when the base fixture could not set up its database; the pool below needs its
    // address.
    ASSERT_NO_FATAL_FAILURE(DatabaseTest::SetUp());
    pool_ = std::make_unique<Pool>(Uri());
    pool_->SetMaxOpenConns(4);
    pool_->SetMaxIdleConns(4);
    executor_ = std::make_unique<MemoryIntake>(*pool_, Options());
  }

  // The zone is a fixed +08:00, so results do not depend on the machine's own zone. `clock` points
  // into the fixture, so an intake made from these options must not outlive the test.
  MemoryIntakeOptions Options() {
    MemoryIntakeOptions options;
    options.context.clock = &clock_;
    options.context.zone = absl::FixedTimeZone(8 * 3600);
    return options;
  }

  // Hands `report` to a writer task and waits for it to finish.
  template <typename Report>
  void Write(Report report) {
    // Waiting for idle lets a test read rows and log lines straight after `Write`, and makes
    // successive writes log in the order of the calls.
    EXPECT_TRUE(AcceptNow(*executor_, std::move(report)).ok());
    ASSERT_EQ(executor_->WaitIdle(absl::Minutes(5)), 0u);
  }

  // Values come back as text, so the expectations compare strings. A failed query fails the test
  // and gives no rows, which avoids reading a result that is not there.
  Rows Query(const std::string& sql) {
    auto rows = db().Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? *rows : Rows();
  }

  FakeClock clock_{kNow};
  LogCapture log_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<MemoryIntake> executor_;
};

// Texts with quotes, line breaks and SQL inside must come back unchanged, because they are bound
// as values and not pasted into the statement. The platform version is left unset and is expected
// as an empty text.
TEST_F(WriterTest, SystemInformationIsStoredExactly) {
  service::SystemInfoMonitor report;
  report.set_sysno(kHostile);
  report.set_platform(kChinese);
  report.set_platformfamily(kQuotes);
  report.set_os("windows");
  report.set_hostname("host\nname");
  report.set_kernelversion("10.0.19045");
  report.set_cpuphysicalcnt(-3);
  report.set_cpulogicalcnt(std::numeric_limits<int32_t>::max());
  report.set_time("2024-07-24T14:01:40+08:00");
  Write(report);
  // The time is compared inside the database, giving "t", so the session's zone and time format do
  // not matter. 14:01:40 at +08:00 is 06:01:40 in UTC.
  EXPECT_THAT(Query("SELECT time = '2024-07-24T06:01:40Z', sys_no, platform, platform_family, "
                    "platform_version, os, hostname, kernel_version, cpu_physical_cnt, "
                    "cpu_logical_cnt FROM monitor_sys_info"),
              ElementsAre(ElementsAre("t", kHostile, kChinese, kQuotes, "", "windows", "host\nname",
                                      "10.0.19045", "-3", "2147483647")));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// The first three cases are accepted forms, among them a comma before the fraction and an offset
// that crosses midnight: 20:01:40,5 on the 23rd at -10:00 is 06:01:40.5 on the 24th in UTC. The
// rest are stored as the zero instant without a log line: an empty text, a space in place of the
// T, an offset without its colon, and a word.
TEST_F(WriterTest, ReportTimesKeepTheInstantOrAreTheZeroInstant) {
  struct Case {
    const char* time;
    const char* stored;
  };
  const Case cases[] = {
      {"2024-07-24T14:01:40+08:00", "2024-07-24T06:01:40Z"},
      {"2024-07-24T06:01:40.25Z", "2024-07-24T06:01:40.25Z"},
      {"2024-07-23T20:01:40,5-10:00", "2024-07-24T06:01:40.5Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"2024-07-24 06:01:40Z", "0001-01-01T00:00:00Z"},
      {"2024-07-24T06:01:40+0800", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    // The queries below have no filter and expect exactly one basis row and two disk rows, so rows
    // of the previous case must be gone.
    ASSERT_TRUE(db().Reset().ok());
    service::BasisCurrentMonitor basis = Basis();
    basis.set_time(c.time);
    Write(basis);
    // The time is checked for a writer of one row and for a list writer, where it has to reach
    // each row.
    service::DiskCurrentMonitor disks = Disks(2);
    disks.set_time(c.time);
    Write(disks);
    std::string matches = absl::StrCat("time = '", c.stored, "'::timestamptz");
    EXPECT_THAT(Query("SELECT " + matches + " FROM monitor_basis"), ElementsAre(ElementsAre("t")));
    EXPECT_THAT(Query("SELECT " + matches + " FROM monitor_disk"),
                ElementsAre(ElementsAre("t"), ElementsAre("t")));
  }
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(WriterTest, AlarmRowAndItemRowsShareTimeAndIdentifier) {
  Write(Alarm(3));
  Rows alarm = Query(
      "SELECT time = '2024-07-24T06:01:40.123456Z', sys_no, uuid, status, content "
      "FROM monitor_alarm");
  ASSERT_EQ(alarm.size(), 1u);
  EXPECT_EQ(alarm[0][0], "t");
  EXPECT_EQ(alarm[0][1], "h-01");
  // The fixed 4 and the set [89ab] are the version and variant bits that `NewAlarmId` sets; the
  // rest is random and can be checked for form only.
  EXPECT_TRUE(std::regex_match(
      alarm[0][2],
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << alarm[0][2];
  EXPECT_EQ(alarm[0][3], "-1");
  EXPECT_EQ(alarm[0][4], kChinese);
  // The join has no condition, so it pairs each item with each alarm. It gives three rows only
  // because there is a single alarm so far; the alarms without items must be written after it.
  EXPECT_THAT(
      Query("SELECT l.time = a.time, l.sys_no, l.uuid = a.uuid, business_no, "
            "business_name, uri FROM monitor_alarm_log l, monitor_alarm a "
            "ORDER BY business_no"),
      ElementsAre(ElementsAre("t", "h-01", "t", "b0", kQuotes, kHostile),
                  ElementsAre("t", "h-01", "t", "b1", "name", "https://example.com/a?b=c&d=e"),
                  ElementsAre("t", "h-01", "t", "b2", "name", "https://example.com/a?b=c&d=e")));

  // Without items: the alarm row alone. Every alarm has an identifier of its own.
  Write(Alarm(0));
  Write(Alarm(0));
  // One alarm from above and two more make 3, with 3 different identifiers, while the item count
  // stays at 3.
  EXPECT_THAT(Query("SELECT count(*), count(DISTINCT uuid) FROM monitor_alarm"),
              ElementsAre(ElementsAre("3", "3")));
  EXPECT_THAT(Query("SELECT count(*) FROM monitor_alarm_log"), ElementsAre(ElementsAre("3")));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Two statements would have been planned, yet a single line is expected: the writer stops before
// the first. The message is the bare status text, without the report after it.
TEST_F(WriterTest, AnAlarmWithoutIdentifierIsDroppedWithOneLine) {
  MemoryIntakeOptions options = Options();
  // `new_alarm_id` is a plain function pointer, so the lambda cannot capture; the plus sign turns
  // it into one.
  options.context.new_alarm_id = +[]() -> absl::StatusOr<std::string> {
    return absl::UnavailableError("cannot make an alarm identifier: the random source failed");
  };
  MemoryIntake executor(*pool_, options);
  EXPECT_TRUE(AcceptNow(executor, Alarm(2)).ok());
  ASSERT_EQ(executor.WaitIdle(absl::Minutes(5)), 0u);
  std::vector<LogCapture::Line> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_THAT(lines[0].caller, HasSubstr("intake/planner.cc:"));
  EXPECT_EQ(lines[0].message, "cannot make an alarm identifier: the random source failed");
  EXPECT_THAT(Query("SELECT (SELECT count(*) FROM monitor_alarm) + "
                    "(SELECT count(*) FROM monitor_alarm_log)"),
              ElementsAre(ElementsAre("0")));
}

// Uses values at the edges of their types, where a wrong conversion would show: the largest
// unsigned 32-bit count, the largest signed 64-bit total, NaN and minus infinity.
TEST_F(WriterTest, MetricsAreStoredExactly) {
  service::BasisCurrentMonitor basis = Basis();
  // 4294967295 does not fit a signed 32-bit integer; it must not come back as -1.
  basis.set_connections(std::numeric_limits<uint32_t>::max());
  basis.set_loadavg1(0.1);
  basis.set_loadavg5(std::nan(""));
  basis.set_loadavg15(-std::numeric_limits<double>::infinity());
  Write(basis);
  // No time is set, so the row is expected with the zero instant, and the numbers left unset are
  // stored as 0.
  service::MemoryCurrentMonitor memory;
  memory.set_sysno(kChinese);
  memory.set_virtualtotalmemory(std::numeric_limits<int64_t>::max());
  memory.set_virtualfreememory(1);
  memory.set_swapusedmemory(6);
  Write(memory);
  Write(Disks(2));
  Write(Networks(2));

  EXPECT_THAT(
      Query("SELECT time = '2024-07-24T06:01:40Z', sys_no, cpu_total_percent, "
            "connections, load_avg1, load_avg5, load_avg15 FROM monitor_basis"),
      ElementsAre(ElementsAre("t", "h-01", "12.5", "4294967295", "0.1", "NaN", "-Infinity")));
  EXPECT_THAT(
      Query("SELECT time = '0001-01-01T00:00:00Z', sys_no, virtual_total, virtual_free, "
            "virtual_used, swap_total, swap_free, swap_used FROM monitor_memory"),
      ElementsAre(ElementsAre("t", kChinese, "9223372036854775807", "1", "0", "0", "0", "6")));
  // Sorted by `used` because that differs between the two test disks, 0 and 1; without an order
  // the database may return the rows either way.
  EXPECT_THAT(Query("SELECT time = '2024-07-24T06:01:40Z', sys_no, mountpoint, total, used, "
                    "read_count, write_count, read_bytes, write_bytes, read_time, write_time "
                    "FROM monitor_disk ORDER BY used"),
              ElementsAre(ElementsAre("t", "h-01", "C:\\", "500000000000", "0", "1.5", "2", "1e+21",
                                      "0.1", "9223372036854775807", "7"),
                          ElementsAre("t", "h-01", "/", "500000000000", "1", "1.5", "2", "1e+21",
                                      "0.1", "9223372036854775807", "7")));
  EXPECT_THAT(Query("SELECT time = '2024-07-24T06:01:40Z', sys_no, network_name, bytes_recv, "
                    "bytes_sent, packets_recv, packets_sent FROM monitor_network "
                    "ORDER BY network_name"),
              ElementsAre(ElementsAre("t", "h-01", "eth0", "1024", "-0.5", "3", "4.25"),
                          ElementsAre("t", "h-01", "以太网 2", "1024", "-0.5", "3", "4.25")));

  // Empty lists write nothing and log nothing.
  Write(Disks(0));
  Write(Networks(0));
  EXPECT_THAT(Query("SELECT (SELECT count(*) FROM monitor_disk), "
                    "(SELECT count(*) FROM monitor_network)"),
              ElementsAre(ElementsAre("2", "2")));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Covers two kinds of failure: unsigned values too large to bind, and a text the database itself
// rejects. All three reports must leave a line and no row.
TEST_F(WriterTest, ValuesThatCannotBeBoundAreLoggedAndNotStored) {
  service::MemoryCurrentMonitor memory;
  memory.set_sysno("h-01");
  memory.set_virtualtotalmemory(1);
  memory.set_swaptotalmemory(std::numeric_limits<uint64_t>::max());
  memory.set_time("2024-07-24T14:01:40+08:00");
  Write(memory);
  service::DiskCurrentMonitor disks = Disks(2);
  // Only the second disk is bad, but both share one statement, so the first is not stored either.
  // The value is the last of row two: 11 + 11 gives the $22 in the message.
  disks.mutable_disklist(1)->set_writetime(uint64_t{1} << 63);
  Write(disks);
  service::SystemInfoMonitor with_nul;
  // The length is given because a plain C string would end at the NUL and leave just "h".
  with_nul.set_sysno(std::string("h\0-01", 5));
  Write(with_nul);

  std::vector<LogCapture::Line> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // $6 is `swap_total`, the sixth column of the memory row. The report follows the error text
  // directly as JSON, with unset fields left out.
  EXPECT_EQ(lines[0].message,
            "cannot bind $6: the unsigned value 18446744073709551615 is 2^63 or more and does not "
            "fit a signed 64-bit integer"
            R"({"sysNo":"h-01","virtualTotalMemory":1,"swapTotalMemory":18446744073709551615,)"
            R"("time":"2024-07-24T14:01:40+08:00"})");
  EXPECT_THAT(lines[1].message,
              HasSubstr("cannot bind $22: the unsigned value 9223372036854775808"));
  EXPECT_EQ(lines[2].message,
            "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)"
            R"({"sysNo":"h\u0000-01"})");
  EXPECT_THAT(Query("SELECT (SELECT count(*) FROM monitor_memory), "
                    "(SELECT count(*) FROM monitor_disk), (SELECT count(*) FROM monitor_sys_info)"),
              ElementsAre(ElementsAre("0", "0", "0")));
}

// Tests both sides of the limit for each list kind. Six values per item make 65532 for 10922 and
// 65538 for 10923; eleven per disk make 65527 and 65538; seven per interface make 65534 and 65541.
TEST_F(WriterTest, StatementsBindingMoreThan65535ValuesAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* count;  // rows counted by `count_sql` afterwards
    const char* count_sql;
    const char* refusal;  // start of the logged line's message; null: nothing logged
  };
  const Case cases[] = {
      {"10922 alarm items", [this] { Write(Alarm(10922)); }, "10922/1",
       "SELECT (SELECT count(*) FROM monitor_alarm_log) || '/' || "
       "(SELECT count(*) FROM monitor_alarm)",
       nullptr},
      {"10923 alarm items", [this] { Write(Alarm(10923)); }, "0/1",  // the alarm row is kept
       "SELECT (SELECT count(*) FROM monitor_alarm_log) || '/' || "
       "(SELECT count(*) FROM monitor_alarm)",
       "the statement binds 65538 values, more than the 65535 one statement can carry{"},
      {"5957 disks", [this] { Write(Disks(5957)); }, "5957", "SELECT count(*) FROM monitor_disk",
       nullptr},
      {"5958 disks", [this] { Write(Disks(5958)); }, "0", "SELECT count(*) FROM monitor_disk",
       "the statement binds 65538 values"},
      {"9362 interfaces", [this] { Write(Networks(9362)); }, "9362",
       "SELECT count(*) FROM monitor_network", nullptr},
      {"9363 interfaces", [this] { Write(Networks(9363)); }, "0",
       "SELECT count(*) FROM monitor_network", "the statement binds 65541 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case counts whole tables, so it has to start from empty ones.
    ASSERT_TRUE(db().Reset().ok());
    // A capture for each case, so that the lines counted below come from this write alone.
    LogCapture log;
    c.write();
    EXPECT_THAT(Query(c.count_sql), ElementsAre(ElementsAre(c.count)));
    std::vector<LogCapture::Line> lines = log.Lines();
    if (c.refusal == nullptr) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Just the start is compared, as the message goes on with the report and its thousands of
      // entries; the text printed on a failure is cut for the same reason.
      EXPECT_TRUE(lines[0].message.starts_with(c.refusal)) << lines[0].message.substr(0, 200);
    }
  }
}

// With two tables dropped, the statements reach the database and fail there. This shows that the
// log line names the writer and carries the report, and that the statements of one alarm do not
// depend on each other.
TEST_F(WriterTest, FailedStatementsAreLoggedFromTheirWriterWithTheReport) {
  ASSERT_TRUE(db().Exec("DROP TABLE monitor_basis, monitor_alarm").ok());
  Write(Basis());
  service::BasisCurrentMonitor no_json = Basis();
  // NaN cannot be written as a JSON number, so the second line is expected to hold the error
  // alone.
  no_json.set_loadavg1(std::nan(""));
  Write(no_json);
  Write(Alarm(2));  // its items are still stored

  std::vector<LogCapture::Line> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const LogCapture::Line& line : lines) {
    EXPECT_EQ(line.level, "ERROR");
    EXPECT_THAT(line.caller, HasSubstr("intake/planner.cc:"));
  }
  EXPECT_EQ(lines[0].message,
            "ERROR: relation \"monitor_basis\" does not exist (SQLSTATE 42P01)"
            R"({"sysNo":"h-01","cpuTotalPercent":12.5,"connections":30,)"
            R"("time":"2024-07-24T14:01:40+08:00"})");
  EXPECT_EQ(lines[1].message, "ERROR: relation \"monitor_basis\" does not exist (SQLSTATE 42P01)");
  EXPECT_EQ(
      lines[2].message,
      "ERROR: relation \"monitor_alarm\" does not exist (SQLSTATE 42P01)"
      R"({"sysNo":"h-01","status":-1,"alarmInfo":"中文：磁盘已满","type":"disk",)"
      R"("alarmList":[{"businessNo":"b0","businessName":"single ' double \" backslash )"
      R"(\\ tab \t end","uri":"h-01'); DROP TABLE monitor_basis; --"},)"
      R"({"businessNo":"b1","businessName":"name","uri":"https://example.com/a?b=c\u0026d=e"}]})");
  // The basis and alarm writers give different source positions, so the two lines must not name
  // the same caller.
  EXPECT_NE(lines[0].caller, lines[2].caller);
  // The alarm row failed, but both items are stored: the statements run outside any transaction,
  // so nothing is rolled back.
  EXPECT_THAT(Query("SELECT count(*) FROM monitor_alarm_log"), ElementsAre(ElementsAre("2")));
}

// With the tables gone, each statement fails and logs its position. The list reports need one
// entry, since an empty list would give no statement and no line.
TEST_F(WriterTest, EachWriterLogsFromItsOwnStatement) {
  ASSERT_TRUE(db().Exec("DROP TABLE monitor_sys_info, monitor_alarm, monitor_alarm_log, "
                        "monitor_basis, monitor_memory, monitor_disk, monitor_network")
                  .ok());
  Write(service::SystemInfoMonitor());
  Write(Alarm(1));
  Write(Basis());
  Write(service::MemoryCurrentMonitor());
  Write(Disks(1));
  Write(Networks(1));
  std::set<std::string> callers;
  // The set folds equal positions together, so writers that shared one location would bring the
  // count below 7.
  for (const LogCapture::Line& line : log_.Lines()) callers.insert(line.caller);
  EXPECT_EQ(callers.size(), 7u);  // the alarm writer has two statements
}

// The database connections prepare these texts before the first reports arrive: they must be
// what a report of each kind, written on its own, runs.
TEST(OneRowStatementTexts, AreTheTextsOfOneReportOfEachKind) {
  // Lists with one entry make the list writers use their one-row text; two entries would give a
  // longer text that is not among the prepared ones. The array must outlive `statements`, which
  // borrow the reports' texts.
  const Report reports[] = {service::SystemInfoMonitor(),    Alarm(1), Basis(),
                            service::MemoryCurrentMonitor(), Disks(1), Networks(1)};
  std::vector<storage::Statement> statements;
  for (const Report& report : reports) BuildStatements(report, WriterContext(), &statements);
  std::vector<std::string> texts;
  for (const storage::Statement& statement : statements) texts.emplace_back(statement.text());
  // Order does not matter, but the number does: six reports give seven texts, because the alarm
  // has two.
  EXPECT_THAT(OneRowStatementTexts(), ::testing::UnorderedElementsAreArray(texts));
}

TEST_F(WriterTest, WritesFailWhileTheDatabaseIsDownAndSucceedAfterwards) {
  // New connections are barred before the existing ones are ended; the other way round, the pool
  // could reconnect in between.
  ASSERT_TRUE(db().ExecOnServer("ALTER DATABASE " + db().name() + " ALLOW_CONNECTIONS false").ok());
  TerminateBackends();
  Write(Basis());
  Write(Alarm(2));
  std::vector<LogCapture::Line> lines = log_.Lines();
  // One line for the basis report and two for the alarm with its items.
  ASSERT_EQ(lines.size(), 3u);  // one per statement
  for (const LogCapture::Line& line : lines) {
    // The database's name, like its host and port, is not shown.
    EXPECT_THAT(line.message, HasSubstr("database \"...\" is not currently accepting connections"));
    EXPECT_THAT(line.message, Not(HasSubstr(db().name())));
  }
  EXPECT_THAT(lines[0].message, HasSubstr(R"({"sysNo":"h-01","cpuTotalPercent":12.5)"));

  // The same pool and intake are used again, so recovery must not need a restart.
  ASSERT_TRUE(db().ExecOnServer("ALTER DATABASE " + db().name() + " ALLOW_CONNECTIONS true").ok());
  Write(Basis());
  Write(Alarm(2));
  // Still the 3 lines from before: the later writes succeeded without logging.
  EXPECT_EQ(log_.Lines().size(), 3u);
  // The rows are those of the second round alone. Counts of 2, 2 and 4 would mean that the failed
  // reports had been written again later.
  EXPECT_THAT(
      Query("SELECT (SELECT count(*) FROM monitor_basis), "
            "(SELECT count(*) FROM monitor_alarm), (SELECT count(*) FROM monitor_alarm_log)"),
      ElementsAre(ElementsAre("1", "1", "2")));
}

}  // namespace
}  // namespace monitor::intake
