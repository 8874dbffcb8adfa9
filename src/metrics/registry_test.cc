/*
 * Checks the registry through its public interface: the exact text of a scrape, the identity of
 * instruments asked for twice, and totals under concurrent updates. Each test builds its own
 * Registry, so no counts carry over between them.
 */
#include "metrics/registry.h"

#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace monitor::metrics {
namespace {

using ::testing::HasSubstr;

TEST(RegistryTest, RendersTheTextFormat) {
  Registry registry;
  // The label value holds a quote, a backslash and a line feed, the three characters that need
  // escaping.
  registry.GetCounter("requests_total", "Requests.", {{"kind", "a\"b\\c\nd"}}).Increment(3);
  // The help of this second call must not show up, since the family keeps its first.
  registry.GetCounter("requests_total", "ignored", {{"kind", "plain"}}).Increment();
  registry.GetGauge("queue_bytes", "Bytes queued.").Set(1.5);
  Histogram& latency = registry.GetHistogram("latency_seconds", "Latency.", {0.1, 1});
  // 0.05 and 0.1 fall in the first bucket, as a bound is inclusive, 0.5 in the second and 7 in
  // +Inf, hence the running totals 2, 3 and 4 below.
  for (double value : {0.05, 0.1, 0.5, 7.0}) latency.Observe(value);
  registry.AddCollector([](Exposition& out) {
    out.Family("collected", "gauge", "At scrape time.");
    out.Sample("collected", {}, 42);
  });

  EXPECT_EQ(registry.Render(),
            "# HELP requests_total Requests.\n"
            "# TYPE requests_total counter\n"
            "requests_total{kind=\"a\\\"b\\\\c\\nd\"} 3\n"
            "requests_total{kind=\"plain\"} 1\n"
            "# HELP queue_bytes Bytes queued.\n"
            "# TYPE queue_bytes gauge\n"
            "queue_bytes 1.5\n"
            "# HELP latency_seconds Latency.\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{le=\"0.10000000000000001\"} 2\n"
            "latency_seconds_bucket{le=\"1\"} 3\n"
            "latency_seconds_bucket{le=\"+Inf\"} 4\n"
            "latency_seconds_sum 7.6500000000000004\n"
            "latency_seconds_count 4\n"
            "# HELP collected At scrape time.\n"
            "# TYPE collected gauge\n"
            "collected 42\n");
}

TEST(RegistryTest, TheSameNameAndLabelsGiveTheSameInstrument) {
  Registry registry;
  Counter& first = registry.GetCounter("c_total", "C.", {{"a", "1"}});
  // Addresses are compared, because equal values would not prove that the instrument is shared.
  EXPECT_EQ(&registry.GetCounter("c_total", "C.", {{"a", "1"}}), &first);
  EXPECT_NE(&registry.GetCounter("c_total", "C.", {{"a", "2"}}), &first);
}

// Updates from many threads at once lose nothing, while scrapes run.
TEST(RegistryTest, ConcurrentUpdatesAreAllCounted) {
  Registry registry;
  Counter& counter = registry.GetCounter("c_total", "C.");
  Gauge& gauge = registry.GetGauge("g", "G.");
  Histogram& histogram = registry.GetHistogram("h", "H.", {1, 2});
  constexpr int kThreads = 4, kUpdates = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        counter.Increment();
        gauge.Add(1);
        // The values cycle through 0, 1 and 2; the first two land in the bucket up to 1 and the
        // last in the bucket up to 2.
        histogram.Observe(i % 3);
      }
    });
  }
  std::thread scraper([&] {
    // Rendering alongside the updates makes the scrape's reads overlap with the writers' atomic
    // additions.
    for (int i = 0; i < 50; ++i) EXPECT_THAT(registry.Render(), HasSubstr("c_total"));
  });
  // The joins must come before the totals are read: the updates are relaxed, and it is the join
  // that makes them visible here.
  for (std::thread& thread : threads) thread.join();
  scraper.join();
  EXPECT_EQ(counter.value(), uint64_t{kThreads * kUpdates});
  // Exact comparison is fine for this double, as whole numbers up to 80000 are added without
  // rounding.
  EXPECT_EQ(gauge.value(), kThreads * kUpdates);
  uint64_t observed = 0;
  for (uint64_t count : histogram.BucketCounts()) observed += count;
  EXPECT_EQ(observed, uint64_t{kThreads * kUpdates});
}

}  // namespace
}  // namespace monitor::metrics
