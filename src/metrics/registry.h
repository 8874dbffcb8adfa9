#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace monitor::metrics {

// Instruments whose updates take no lock: each is a few relaxed atomic operations, so that
// counting on the report path costs next to nothing. Values are read at scrape time; a scrape
// may see one update of a histogram in part (its count and its sum are separate atomics).

// A value that only goes up (Prometheus' counter).
class Counter final {
 public:
  void Increment(uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge final {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted in buckets with fixed upper bounds (Prometheus' histogram).
class Histogram final {
 public:
  // `bounds`: the buckets' upper bounds, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Observations per bucket (not cumulative), the +Inf bucket last.
  std::vector<uint64_t> BucketCounts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<double> sum_{0};
};

// Bounds that grow by `factor` from `start`: `count` of them.
std::vector<double> ExponentialBounds(double start, double factor, int count);

// One label of a metric: name and value.
struct Label {
  std::string name;
  std::string value;
};

// Writes samples in the Prometheus text format (version 0.0.4) for collectors that produce their
// values at scrape time.
class Exposition final {
 public:
  // "# HELP" and "# TYPE" lines; `type` is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const std::vector<Label>& labels, double value);
  void Histogram(std::string_view name, const std::vector<Label>& labels,
                 const metrics::Histogram& histogram);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The metrics of a process. Instruments are made once (usually at start-up) and live as long as
// the registry; their owners keep the references and update them without the registry.
// Thread-safe: making instruments, adding collectors and rendering take the registry's lock.
class Registry final {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The instrument of metric `name` with `labels`, made on first use; every call with the same
  // name and labels returns the same one. A name keeps the type and help of its first call.
  Counter& GetCounter(const std::string& name, const std::string& help,
                      std::vector<Label> labels = {});
  Gauge& GetGauge(const std::string& name, const std::string& help, std::vector<Label> labels = {});
  Histogram& GetHistogram(const std::string& name, const std::string& help,
                          std::vector<double> bounds, std::vector<Label> labels = {});

  // `collect` writes metrics whose values are read at scrape time (pool sizes, process figures).
  // It runs on the scraping thread, under the registry's lock.
  void AddCollector(std::function<void(Exposition&)> collect);

  // Every metric in the text format.
  std::string Render() const;

 private:
  struct Child;
  struct Family;
  Child& GetChild(const std::string& name, const std::string& help, const char* type,
                  std::vector<Label> labels, const std::vector<double>* bounds);

  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ ABSL_GUARDED_BY(mu_);
  std::vector<std::function<void(Exposition&)>> collectors_ ABSL_GUARDED_BY(mu_);
};

}  // namespace monitor::metrics
