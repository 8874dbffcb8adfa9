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
  void Accept(service::SystemInfoMonitor report) override { Keep(report); }
  void Accept(service::AlarmInfoMonitor report) override { Keep(report); }
  void Accept(service::BasisCurrentMonitor report) override { Keep(report); }
  void Accept(service::MemoryCurrentMonitor report) override { Keep(report); }
  void Accept(service::DiskCurrentMonitor report) override { Keep(report); }
  void Accept(service::NetworkCurrentMonitor report) override { Keep(report); }

  std::vector<std::string> accepted;

 private:
  void Keep(const google::protobuf::Message& report) {
    accepted.push_back(report.GetTypeName() + " " + report.SerializeAsString());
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

}  // namespace
}  // namespace monitor::rpc
