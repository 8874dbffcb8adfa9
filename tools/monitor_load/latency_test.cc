/*
 * Checks the histogram's percentiles against a known even spread of values, and its totals after
 * four threads record at once.
 */
#include "tools/monitor_load/latency.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace monitor::load {
namespace {

TEST(LatencyHistogramTest, PercentilesWithinItsPrecision) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.Percentile(0.5), 0);
  // 1..10000 microseconds, once each.
  for (int64_t us = 1; us <= 10000; ++us) histogram.Record(us * 1000);
  EXPECT_EQ(histogram.count(), 10000);
  EXPECT_EQ(histogram.max(), 10000 * 1000);
  const struct {
    double fraction;
    int64_t expected;
  } cases[] = {{0.5, 5000 * 1000}, {0.9, 9000 * 1000}, {0.99, 9900 * 1000}, {1.0, 10000 * 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    const int64_t value = histogram.Percentile(c.fraction);
    EXPECT_GE(value, c.expected);
    // Bucket bounds round upwards, so the result may exceed the exact value but not fall below it.
    // A bucket is at most 1/64 of its lower edge wide, which the 1/60 margin covers.
    EXPECT_LE(value, c.expected + c.expected / 60);  // 64 steps per power of two
  }
}

TEST(LatencyHistogramTest, CountsEveryRecordFromManyThreads) {
  LatencyHistogram histogram;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&histogram, t] {
      for (int i = 0; i < 10000; ++i) histogram.Record(t * 1000000 + i);
    });
  }
  for (auto& thread : threads) thread.join();
  // The exact totals hold only because every thread has been joined first.
  EXPECT_EQ(histogram.count(), 40000);
  EXPECT_EQ(histogram.max(), 3000000 + 9999);
}

}  // namespace
}  // namespace monitor::load
