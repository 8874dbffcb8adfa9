#include "rpc/server.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "intake/report_intake.h"
#include "intake/testing/test_reports.h"

namespace monitor::rpc {
namespace {

using ::testing::ElementsAre;
using namespace intake::test;  // NOLINT: the reports of every test here

// An intake that keeps the wire form of every report handed to it, in order.
class RecordingIntake final : public intake::ReportIntake {
 public:
  absl::Status Accept(service::SystemInfoMonitor report) override { return Keep(report); }
  absl::Status Accept(service::AlarmInfoMonitor report) override { return Keep(report); }
  absl::Status Accept(service::BasisCurrentMonitor report) override { return Keep(report); }
  absl::Status Accept(service::MemoryCurrentMonitor report) override { return Keep(report); }
  absl::Status Accept(service::DiskCurrentMonitor report) override { return Keep(report); }
  absl::Status Accept(service::NetworkCurrentMonitor report) override { return Keep(report); }

  std::vector<std::string> accepted;
  absl::Status answer;  // what every Accept returns

 private:
  absl::Status Keep(const google::protobuf::Message& report) {
    if (answer.ok()) accepted.push_back(report.GetTypeName() + " " + report.SerializeAsString());
    return answer;
  }
};

std::string Recorded(const google::protobuf::Message& report) {
  return report.GetTypeName() + " " + report.SerializeAsString();
}

TEST(ServerTest, EveryReportIsAnsweredOkAndHandedToTheIntakeUnchanged) {
  RecordingIntake intake;
  server service(intake);
  service::SystemInfoMonitor system_info;
  system_info.set_sysno(kChinese);
  service::MemoryCurrentMonitor memory;
  memory.set_swaptotalmemory(UINT64_MAX);

  std::vector<service::ResultResponse> replies(6);
  std::vector<grpc::Status> statuses = {
      service.AddSystemInfoMonitor(nullptr, system_info, &replies[0]),
      service.AddAlarmInfoMonitor(nullptr, Alarm(2), &replies[1]),
      service.AddBasisCurrentMonitor(nullptr, Basis(), &replies[2]),
      service.AddMemoryCurrentMonitor(nullptr, memory, &replies[3]),
      service.AddDiskCurrentMonitor(nullptr, Disks(1), &replies[4]),
      service.AddNetworkCurrentMonitor(nullptr, Networks(1), &replies[5]),
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(statuses[i].ok());
    EXPECT_EQ(replies[i].code(), 0);
    EXPECT_EQ(replies[i].msg(), "ok");
  }
  EXPECT_THAT(intake.accepted,
              ElementsAre(Recorded(system_info), Recorded(Alarm(2)), Recorded(Basis()),
                          Recorded(memory), Recorded(Disks(1)), Recorded(Networks(1))));
}

TEST(ServerTest, AReportTheIntakeRefusesIsAnsweredWithItsStatusAndNoReply) {
  RecordingIntake intake;
  intake.answer =
      absl::UnavailableError("server overloaded: 3 reports (4096 bytes) waiting for the database");
  server service(intake);
  service::ResultResponse reply;
  grpc::Status status = service.AddBasisCurrentMonitor(nullptr, Basis(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(),
            "server overloaded: 3 reports (4096 bytes) waiting for the database");
  EXPECT_EQ(reply.msg(), "");
  EXPECT_TRUE(intake.accepted.empty());
}

}  // namespace
}  // namespace monitor::rpc
