#pragma once

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "intake/report_intake.h"
#include "intake/testing/accept.h"
#include "intake/testing/test_reports.h"

namespace monitor::intake::test {

// Good reports around four bad ones: a NUL in a basis report's text and in an alarm item's
// (refused by the database; the alarm's own row is stored, its items are not, as in per-report
// mode; a NUL is valid UTF-8, so the reports also pass through a spool's wire form), a list
// with more values than a statement can carry and a number its column cannot hold (both refused
// before sending). 19 basis rows, 5 alarms and the 8 items of the good ones are stored; four
// Error lines are logged.
inline void AcceptWithBadOnes(ReportIntake& intake) {
  for (int i = 0; i < 20; ++i) {
    service::BasisCurrentMonitor basis = Basis();
    basis.set_sysno(absl::StrCat("good-", i));
    if (i == 3) basis.set_sysno(std::string("bad\0nul", 7));
    EXPECT_TRUE(AcceptNow(intake, basis).ok());
    if (i == 8) {
      EXPECT_TRUE(AcceptNow(intake, Disks(65535 / 11 + 1)).ok());
    }
    if (i == 14) {
      service::MemoryCurrentMonitor memory;
      memory.set_sysno("bad-total");
      memory.set_virtualtotalmemory(uint64_t{1} << 63);
      EXPECT_TRUE(AcceptNow(intake, memory).ok());
    }
    if (i == 17) {
      service::AlarmInfoMonitor alarm = Alarm(2);
      alarm.mutable_alarmlist(1)->set_uri(std::string("a NUL: \0", 9));
      EXPECT_TRUE(AcceptNow(intake, alarm).ok());
    }
    if (i % 5 == 0) {
      EXPECT_TRUE(AcceptNow(intake, Alarm(2)).ok());
    }
  }
}

}  // namespace monitor::intake::test
