/*
 * Runs the service against an intake that records what it is handed, and checks the answer, the
 * forwarded bytes and the counters. The tests call Run directly with a null context, so no channel
 * or gRPC server takes part. RunAndWait blocks until the answer arrives, so reports go through one
 * at a time and are recorded in the order sent.
 */
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "intake/report_intake.h"
#include "intake/testing/test_reports.h"
#include "rpc/monitor_service.h"

namespace monitor::rpc {
namespace {

using ::testing::ElementsAre;
using namespace intake::test;  // NOLINT: the reports of every test here

// An intake that keeps the wire form of every report handed to it, in order, and answers each
// with `answer`: at once, on the caller's thread, or, with `later`, from a thread of its own once
// Accept has returned, as an intake with a spool does.
class RecordingIntake final : public intake::ReportIntake {
 public:
  explicit RecordingIntake(bool later = false) : later_(later) {}
  ~RecordingIntake() override {
    // A std::thread destroyed while still joinable ends the process, so each one is joined first.
    for (std::thread& thread : answering_) thread.join();
  }

  using intake::ReportIntake::Accept;
  void Accept(intake::Report report, const intake::Agent&, Answer answer) override {
    const google::protobuf::Message& message = intake::MessageOf(report);
    absl::Status status;
    {
      absl::MutexLock lock(&mu_);
      // Copied under the lock, so a later set_answer does not change the answer to a report
      // already handed over.
      status = answer_;
      if (status.ok())
        accepted_.push_back(message.GetTypeName() + " " + message.SerializeAsString());
      if (later_) {
        // Started with mu_ held, which is harmless here: the thread owns its callback and status
        // and does not touch the members.
        answering_.emplace_back([answer = std::move(answer), status] { answer(status, {}); });
        return;
      }
    }
    // Called after mu_ is released: absl::Mutex is not reentrant, so a callback that called
    // accepted() would otherwise deadlock.
    answer(status, {});
  }

  std::vector<std::string> accepted() const {
    absl::MutexLock lock(&mu_);
    return accepted_;
  }
  void set_answer(absl::Status answer) {
    absl::MutexLock lock(&mu_);
    answer_ = std::move(answer);
  }

 private:
  const bool later_;
  mutable absl::Mutex mu_;
  std::vector<std::string> accepted_ ABSL_GUARDED_BY(mu_);
  absl::Status answer_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> answering_ ABSL_GUARDED_BY(mu_);
};

// Must build the same string as Accept. The type name keeps kinds apart whose bytes coincide, as
// two empty messages' do.
std::string Recorded(const google::protobuf::Message& report) {
  return report.GetTypeName() + " " + report.SerializeAsString();
}

struct Answered {
  grpc::Status status;
  service::ResultResponse reply;
};

// Runs `report` as the monitor service does, and waits for the answer.
Answered RunAndWait(server& service, intake::Report report) {
  absl::Notification done;
  Answered answered;
  service.Run(
      nullptr, std::move(report),
      [&](const grpc::Status& status, const service::ResultResponse& reply, intake::AfterAnswer) {
        // Written before Notify, which makes it visible to the waiting thread. The captured locals
        // stay alive because RunAndWait does not return before the notification.
        answered = {status, reply};
        done.Notify();
      });
  done.WaitForNotification();
  return answered;
}

TEST(ServerTest, EveryReportIsAnsweredOkAndHandedToTheIntakeUnchanged) {
  service::SystemInfoMonitor system_info;
  system_info.set_sysno(kChinese);
  service::MemoryCurrentMonitor memory;
  // The largest value the field holds, so any narrowing on the way would change the recorded
  // bytes.
  memory.set_swaptotalmemory(UINT64_MAX);
  const std::vector<intake::Report> reports = {system_info, Alarm(2), Basis(),
                                               memory,      Disks(1), Networks(1)};
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "answered later" : "answered at once");
    RecordingIntake intake(later);
    metrics::Registry registry;
    metrics::ServerMetrics metrics(registry);
    server service(intake, metrics);
    for (const intake::Report& report : reports) {
      // Run gets a copy, which leaves `reports` intact for the second pass.
      const Answered answered = RunAndWait(service, report);
      EXPECT_TRUE(answered.status.ok());
      EXPECT_EQ(answered.reply.code(), 0);
      EXPECT_EQ(answered.reply.msg(), "ok");
    }
    EXPECT_THAT(intake.accepted(),
                ElementsAre(Recorded(system_info), Recorded(Alarm(2)), Recorded(Basis()),
                            Recorded(memory), Recorded(Disks(1)), Recorded(Networks(1))));
    // One report of each kind was sent: counting one under the wrong kind would leave a 0 and a 2
    // here.
    for (size_t kind = 0; kind < reports.size(); ++kind) {
      EXPECT_EQ(metrics.report(kind).received.value(), 1u) << kind;
    }
  }
}

TEST(ServerTest, AReportTheIntakeRefusesIsAnsweredWithItsStatusAndNoReply) {
  RecordingIntake intake(/*later=*/true);
  intake.set_answer(
      absl::UnavailableError("server overloaded: 3 reports (4096 bytes) waiting for the database"));
  metrics::Registry registry;
  metrics::ServerMetrics metrics(registry);
  server service(intake, metrics);
  const Answered answered = RunAndWait(service, Basis());
  EXPECT_EQ(answered.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(answered.status.error_message(),
            "server overloaded: 3 reports (4096 bytes) waiting for the database");
  EXPECT_EQ(answered.reply.msg(), "");
  EXPECT_TRUE(intake.accepted().empty());
  EXPECT_EQ(metrics.refused_overloaded().value(), 1u);
  // Index 2 is Basis() in the list of the test above; a refused report counts as refused, not as
  // received.
  EXPECT_EQ(metrics.report(2).received.value(), 0u);
}

}  // namespace
}  // namespace monitor::rpc
