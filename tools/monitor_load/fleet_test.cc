#include "tools/monitor_load/fleet.h"

#include <vector>

#include "gtest/gtest.h"

namespace monitor::load {
namespace {

TEST(DueOffsetTest, SpreadsTheAgentsOverThePeriodWithinTheJitter) {
  const absl::Duration period = absl::Seconds(8);
  const int agents = 800;
  for (double jitter : {0.0, 0.2, 1.0}) {
    SCOPED_TRACE(jitter);
    std::vector<int> per_second(8 * 3 + 8, 0);
    int first_tenth = 0;  // reports in the first tenth of a second
    for (int agent = 0; agent < agents; ++agent) {
      const absl::Duration slot = period * (static_cast<double>(agent) / agents);
      for (int64_t round = 0; round < 3; ++round) {
        const absl::Duration due = DueOffset(agent, agents, round, period, jitter);
        EXPECT_EQ(due, DueOffset(agent, agents, round, period, jitter)) << "repeatable";
        EXPECT_GE(due - (slot + period * round), absl::ZeroDuration());
        EXPECT_LE(due - (slot + period * round), period * jitter)
            << "agent " << agent << " round " << round;
        ++per_second[absl::ToInt64Seconds(due)];
        if (due < period / 80) ++first_tenth;
      }
    }
    // No burst at the start: the reports a jitter would move before it are not all sent at once.
    EXPECT_LE(first_tenth, agents / 80 * 4 / 3);
    // An even load: each second of the middle round has about agents / 8 reports.
    for (int second = 9; second < 15; ++second) {
      EXPECT_GT(per_second[second], agents / 8 * 2 / 3) << second;
      EXPECT_LT(per_second[second], agents / 8 * 4 / 3) << second;
    }
  }
}

TEST(CompareStoredTest, CountsEachAcknowledgedReportByTheRowsFound) {
  const std::map<std::string, int64_t> expected = {
      {"a0r0", 1}, {"a0r1", 1}, {"a1r0", 3}, {"a2r0", 1}, {"a3r0", 2}};
  // a2r0 is missing, a3r0 stored twice over, a1r0 partly; b9 stored without an ack is no fault.
  const std::map<std::string, int64_t> stored = {
      {"a0r0", 1}, {"a0r1", 1}, {"a1r0", 2}, {"a3r0", 4}, {"b9", 1}};
  const VerifyCounts counts = CompareStored(expected, stored);
  EXPECT_EQ(counts.acked, 5);
  EXPECT_EQ(counts.stored_once, 2);
  EXPECT_EQ(counts.missing, 2);
  EXPECT_EQ(counts.duplicated, 1);
}

}  // namespace
}  // namespace monitor::load
