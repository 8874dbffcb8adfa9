/*
 * Sorts latencies into log-linear buckets and reads percentiles back from them. Record uses Index
 * to pick a bucket and Percentile uses UpperBound to turn one into a latency again, so the two
 * formulas must stay inverse. The shared counters are relaxed atomics, so a percentile read during
 * recording is approximate.
 */
#include "tools/monitor_load/latency.h"

#include <bit>

namespace monitor::load {

int LatencyHistogram::Index(uint64_t value) {
  if (value < kSubBuckets) return static_cast<int>(value);
  // For 1000 the exponent is 9 and sub is 61, giving index 317; UpperBound(317) returns 1007.
  const int exponent = std::bit_width(value) - 1;  // >= 6
  const int sub = static_cast<int>((value >> (exponent - 6)) & (kSubBuckets - 1));
  return kSubBuckets + (exponent - 6) * kSubBuckets + sub;
}

int64_t LatencyHistogram::UpperBound(int index) {
  if (index < kSubBuckets) return index;
  const int exponent = (index - kSubBuckets) / kSubBuckets + 6;
  const int sub = (index - kSubBuckets) % kSubBuckets;
  // Values in the bucket are (64 + sub) << (exponent - 6) up to the next step, exclusive.
  const uint64_t next = static_cast<uint64_t>(kSubBuckets + sub + 1) << (exponent - 6);
  return static_cast<int64_t>(next - 1);
}

void RaiseMax(std::atomic<int64_t>& max, int64_t value) {
  int64_t seen = max.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored something as
  // large.
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void LatencyHistogram::Record(int64_t nanoseconds) {
  if (nanoseconds < 0) nanoseconds = 0;
  buckets_[Index(static_cast<uint64_t>(nanoseconds))].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  RaiseMax(max_, nanoseconds);
}

int64_t LatencyHistogram::Percentile(double fraction) const {
  const int64_t total = count();
  if (total == 0) return 0;
  int64_t rank = static_cast<int64_t>(fraction * static_cast<double>(total) + 0.5);
  if (rank < 1) rank = 1;
  int64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i].load(std::memory_order_relaxed);
    if (seen >= rank) {
      const int64_t bound = UpperBound(i);
      // A bucket's bound can exceed every recorded value, so the maximum caps it.
      return bound < max() ? bound : max();
    }
  }
  return max();
}

}  // namespace monitor::load
