#include "host/readiness.h"

#include <atomic>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/testing/log_capture.h"

namespace monitor::host {
namespace {

using logging::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StartsWith;

// A database that answers or not, as the test says; readiness pings it every 5 ms and wants an
// answer within 50 ms.
class ReadinessTest : public ::testing::Test {
 protected:
  // Waits until the verdict's text starts with `reason` ("" for ready); false after a minute
  // (a guard against a hung test, not a measure of speed).
  bool WaitFor(const std::string& reason) {
    for (absl::Time deadline = absl::Now() + absl::Minutes(1); absl::Now() < deadline;
         absl::SleepFor(absl::Milliseconds(5))) {
      const absl::Status verdict = readiness_.Check();
      if (reason.empty() ? verdict.ok()
                         : !verdict.ok() && absl::StartsWith(verdict.message(), reason)) {
        return true;
      }
    }
    return false;
  }

  std::vector<bool> Changes() {
    absl::MutexLock lock(&mu_);
    return changes_;
  }

  std::atomic<bool> answers_{true};
  absl::Mutex mu_;
  std::vector<bool> changes_ ABSL_GUARDED_BY(mu_);
  Readiness readiness_{
      [this] {
        return answers_ ? absl::OkStatus()
                        : absl::UnavailableError("connection refused to host db.internal user app");
      },
      [this](bool ready) {
        absl::MutexLock lock(&mu_);
        changes_.push_back(ready);
      },
      absl::Milliseconds(5), absl::Milliseconds(50)};
};

TEST_F(ReadinessTest, ReadyWhileServingWithTheDatabaseAnswering) {
  EXPECT_EQ(readiness_.Check().message(), "not serving");
  readiness_.Start();
  readiness_.SetServing(true);
  ASSERT_TRUE(WaitFor(""));

  LogCapture log;
  answers_ = false;
  ASSERT_TRUE(WaitFor("database unreachable"));
  // Anyone can read /readyz: the reason is fixed, the database's own text is only logged, once
  // for the several pings that failed.
  EXPECT_EQ(readiness_.Check().message(), "database unreachable");
  answers_ = true;
  ASSERT_TRUE(WaitFor(""));
  EXPECT_THAT(log.Lines(), ElementsAre(Field(&LogCapture::Line::message,
                                             "readiness: the database does not answer: "
                                             "connection refused to host db.internal user app")));

  readiness_.SetServing(false);
  EXPECT_EQ(readiness_.Check().message(), "not serving");
  // Each change was reported once, in order, after the first verdict at Start.
  EXPECT_THAT(Changes(), ElementsAre(false, true, false, true, false));
}

TEST_F(ReadinessTest, ADatabaseThatNeverAnsweredIsUnreachable) {
  answers_ = false;
  readiness_.Start();
  readiness_.SetServing(true);
  ASSERT_TRUE(WaitFor("database unreachable"));
  EXPECT_EQ(readiness_.Check().message(), "database unreachable");
  EXPECT_THAT(Changes(), ElementsAre(false));
}

TEST_F(ReadinessTest, ALocalCheckThatFailsMakesItNotReadyWhileItLasts) {
  std::atomic<bool> spool_readable{true};
  readiness_.AddLocalCheck([&spool_readable] { return spool_readable.load(); }, "spool unreadable");
  readiness_.Start();
  readiness_.SetServing(true);
  ASSERT_TRUE(WaitFor(""));
  spool_readable = false;
  ASSERT_TRUE(WaitFor("spool unreadable"));
  EXPECT_EQ(readiness_.Check().message(), "spool unreadable");
  spool_readable = true;
  ASSERT_TRUE(WaitFor(""));
  EXPECT_THAT(Changes(), ElementsAre(false, true, false, true));
}

}  // namespace
}  // namespace monitor::host
