#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace monitor::load {

// Raises `max` to `value` when that is larger, whatever other threads store meanwhile.
void RaiseMax(std::atomic<int64_t>& max, int64_t value);

// A histogram of latencies in nanoseconds with about 1.6% precision (64 steps per power of two),
// cheap enough to record every call from many threads at once. Thread-safe.
class LatencyHistogram {
 public:
  void Record(int64_t nanoseconds);

  int64_t count() const { return count_.load(std::memory_order_relaxed); }
  int64_t max() const { return max_.load(std::memory_order_relaxed); }
  // The latency below which `fraction` (0..1) of the recorded calls fall; 0 when empty.
  int64_t Percentile(double fraction) const;

 private:
  static constexpr int kSubBuckets = 64;
  static constexpr int kBuckets = kSubBuckets + (64 - 6) * kSubBuckets;
  static int Index(uint64_t value);
  static int64_t UpperBound(int index);

  std::array<std::atomic<int64_t>, kBuckets> buckets_{};
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> max_{0};
};

}  // namespace monitor::load
