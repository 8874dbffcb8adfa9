/*
 * Checks the report helpers without a server or database: generated reports survive a round trip
 * through the log's JSON form, row counts follow list sizes, and names and paths match their
 * kinds.
 */
#include "tools/monitor_load/reports.h"

#include "api/service.pb.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "intake/json_log_form.h"

namespace monitor::load {
namespace {

// A report logged by the server can be sent again as it stands in the log.
TEST(ReportsTest, ReadsTheJsonFormTheServerLogs) {
  // Means of 4 and 3 give 2 to 6 disks and 1 to 4 interfaces, so the lists compared below are
  // never empty.
  ReportFactory factory("host-", 10, 4, 3);
  for (Kind kind : kAllKinds) {
    SCOPED_TRACE(std::string(KindName(kind)));
    auto report = factory.Make(kind);
    absl::StatusOr<std::string> json = intake::JsonLogForm(*report);
    ASSERT_TRUE(json.ok());
    auto read = ReportFromJson(kind, *json);
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(**read, *report)) << *json;
  }
  // The first text is cut off JSON; the second is well formed but names a field that the basis
  // message lacks.
  EXPECT_FALSE(ReportFromJson(Kind::kBasis, R"({"sysNo":1,)").ok());
  EXPECT_FALSE(ReportFromJson(Kind::kBasis, R"({"diskList":[]})").ok());
}

TEST(ReportsTest, CountsTheRowsEachReportWrites) {
  service::AlarmInfoMonitor alarm;
  alarm.add_alarmlist();
  alarm.add_alarmlist();
  const auto rows = RowsOf(alarm, Kind::kAlarm);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].table, "monitor_alarm");
  EXPECT_EQ(rows[0].rows, 1);
  EXPECT_EQ(rows[1].table, "monitor_alarm_log");
  EXPECT_EQ(rows[1].rows, 2);

  service::DiskCurrentMonitor disks;
  // An empty list still yields an entry for the table, with 0 rows.
  EXPECT_EQ(RowsOf(disks, Kind::kDisk)[0].rows, 0);
}

TEST(ReportsTest, NamesKindsAndMethods) {
  for (Kind kind : kAllKinds) EXPECT_EQ(ParseKind(KindName(kind)), kind);
  // Name matching is case-sensitive.
  EXPECT_FALSE(ParseKind("Basis").has_value());
  EXPECT_EQ(MethodPath(Kind::kDisk), "/service.MonitorService/AddDiskCurrentMonitor");
}

}  // namespace
}  // namespace monitor::load
