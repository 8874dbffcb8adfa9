#pragma once

#include <utility>

#include "absl/status/status.h"
#include "absl/synchronization/notification.h"
#include "intake/report_intake.h"

namespace monitor::intake::test {

// Accepts `report` as the server does and waits for the intake's answer.
inline absl::Status AcceptNow(ReportIntake& intake, Report report) {
  absl::Notification answered;
  absl::Status answer;
  intake.Accept(std::move(report), [&](absl::Status status, AfterAnswer) {
    answer = std::move(status);
    answered.Notify();
  });
  answered.WaitForNotification();
  return answer;
}

}  // namespace monitor::intake::test
