/*
 * Keeps the metric families and turns them into the Prometheus text format. The getters all go
 * through GetChild, which finds or makes an instrument under the registry's lock; the caller then
 * updates it through the returned reference without that lock. Render takes the lock, writes the
 * families in the order they were first asked for, and then lets the collectors append to the same
 * Exposition. The formatting helpers at the top produce the pieces of each line.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <variant>

namespace monitor::metrics {
namespace {

// A sample value as the text format writes it: integers without a fraction, +Inf, NaN.
std::string FormatValue(double value) {
  // NaN and the infinities are handled first because printf would spell them in its own way, such
  // as "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a double holds whole numbers exactly and the cast to int64_t cannot overflow;
  // larger ones take the %.17g path.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  char buffer[32];
  // Seventeen significant digits let a reader recover the same double, at the price of forms such
  // as 0.10000000000000001 for 0.1. The longest result, with sign, point and exponent, fits the
  // buffer.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Append(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) out.append(part);
}

// Gives the label set in braces, or nothing at all when there are no labels. `extra` is written
// last and lets a histogram add its `le` without copying the labels.
std::string LabelText(const std::vector<Label>& labels, const Label* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return "";
  std::string out = "{";
  auto append = [&out](const Label& label) {
    // A size above 1 means that something already follows the opening brace.
    if (out.size() > 1) out += ',';
    // The escaped string is a temporary that lives until the end of this statement, so the view of
    // it stays valid during the call.
    Append(out, {label.name, "=\"", EscapeLabelValue(label.value), "\""});
  };
  for (const Label& label : labels) append(label);
  if (extra != nullptr) append(*extra);
  out += '}';
  return out;
}

}  // namespace

// The bucket count is taken from the member bounds_, which is declared, and so initialised, before
// buckets_; the parameter has been moved from by then. The extra slot is the +Inf bucket, and
// make_unique starts the counts at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) {
  // lower_bound finds the first bound not below the value, so a bound belongs to its own bucket.
  // With bounds {0.1, 1}, 0.1 goes to bucket 0, 0.5 to bucket 1 and 7 to bucket 2, the +Inf one.
  const size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::BucketCounts() const {
  std::vector<uint64_t> counts(bounds_.size() + 1);
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  return counts;
}

// ExponentialBounds(1, 2, 4) gives 1, 2, 4, 8. A count of zero or less gives no bounds, which
// leaves a histogram with just its +Inf bucket.
std::vector<double> ExponentialBounds(double start, double factor, int count) {
  std::vector<double> bounds;
  for (double bound = start; static_cast<int>(bounds.size()) < count; bound *= factor) {
    bounds.push_back(bound);
  }
  return bounds;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  Append(text_, {"# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n"});
}

void Exposition::Sample(std::string_view name, const std::vector<Label>& labels, double value) {
  Append(text_, {name, LabelText(labels), " ", FormatValue(value), "\n"});
}

// Turns the separate bucket counts into the running totals the format asks for: counts 2, 1, 1 are
// written as 2, 3, 4.
void Exposition::Histogram(std::string_view name, const std::vector<Label>& labels,
                           const metrics::Histogram& histogram) {
  const std::vector<uint64_t> counts = histogram.BucketCounts();
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    const Label le{"le", i < histogram.bounds().size() ? FormatValue(histogram.bounds()[i])
                                                       : std::string("+Inf")};
    Append(text_, {name, "_bucket", LabelText(labels, &le), " ", std::to_string(cumulative), "\n"});
  }
  Append(text_, {name, "_sum", LabelText(labels), " ", FormatValue(histogram.sum()), "\n"});
  // The count is the running total itself, so it equals the +Inf bucket even when observations
  // arrive during the scrape.
  Append(text_, {name, "_count", LabelText(labels), " ", std::to_string(cumulative), "\n"});
}

struct Registry::Child {
  std::vector<Label> labels;
  std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>>
      instrument;
};

struct Registry::Family {
  std::string name;
  std::string help;
  const char* type;
  std::vector<std::unique_ptr<Child>> children;
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Finds or makes the child in one locked step, so threads racing for the same name and labels get
// one instrument. Families and children are held by unique_ptr, which keeps the returned reference
// valid when the vectors grow. `bounds` is non-null for histograms and is used just when the child
// is made.
Registry::Child& Registry::GetChild(const std::string& name, const std::string& help,
                                    const char* type, std::vector<Label> labels,
                                    const std::vector<double>* bounds) {
  absl::MutexLock lock(&mu_);
  auto family = std::find_if(families_.begin(), families_.end(),
                             [&name](const auto& f) { return f->name == name; });
  if (family == families_.end()) {
    families_.push_back(std::make_unique<Family>(Family{name, help, type, {}}));
    // push_back may have moved the vector's storage, so the iterator is taken anew.
    family = families_.end() - 1;
  }
  for (const std::unique_ptr<Child>& child : (*family)->children) {
    // Labels are compared in order: the same pairs in another order make a separate child.
    if (std::equal(child->labels.begin(), child->labels.end(), labels.begin(), labels.end(),
                   [](const Label& a, const Label& b) {
                     return a.name == b.name && a.value == b.value;
                   })) {
      return *child;
    }
  }
  auto child = std::make_unique<Child>();
  child->labels = std::move(labels);
  if (bounds != nullptr) {
    child->instrument = std::make_unique<Histogram>(*bounds);
  } else if (std::string_view(type) == "counter") {
    child->instrument = std::make_unique<Counter>();
  } else {
    child->instrument = std::make_unique<Gauge>();
  }
  (*family)->children.push_back(std::move(child));
  return *(*family)->children.back();
}

Counter& Registry::GetCounter(const std::string& name, const std::string& help,
                              std::vector<Label> labels) {
  // std::get throws std::bad_variant_access if this name and these labels already belong to an
  // instrument of another type.
  return *std::get<std::unique_ptr<Counter>>(
      GetChild(name, help, "counter", std::move(labels), nullptr).instrument);
}

Gauge& Registry::GetGauge(const std::string& name, const std::string& help,
                          std::vector<Label> labels) {
  return *std::get<std::unique_ptr<Gauge>>(
      GetChild(name, help, "gauge", std::move(labels), nullptr).instrument);
}

Histogram& Registry::GetHistogram(const std::string& name, const std::string& help,
                                  std::vector<double> bounds, std::vector<Label> labels) {
  return *std::get<std::unique_ptr<Histogram>>(
      GetChild(name, help, "histogram", std::move(labels), &bounds).instrument);
}

void Registry::AddCollector(std::function<void(Exposition&)> collect) {
  absl::MutexLock lock(&mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Render() const {
  Exposition out;
  // The lock is held while the collectors run and is not recursive, so a collector that called the
  // registry's own methods would deadlock.
  absl::MutexLock lock(&mu_);
  for (const std::unique_ptr<Family>& family : families_) {
    out.Family(family->name, family->type, family->help);
    for (const std::unique_ptr<Child>& child : family->children) {
      std::visit(
          [&](const auto& instrument) {
            using T = typename std::decay_t<decltype(instrument)>::element_type;
            // Counters and gauges are both written as one double; a histogram needs its bucket,
            // sum and count lines.
            if constexpr (std::is_same_v<T, Histogram>) {
              out.Histogram(family->name, child->labels, *instrument);
            } else {
              out.Sample(family->name, child->labels, static_cast<double>(instrument->value()));
            }
          },
          child->instrument);
    }
  }
  for (const auto& collect : collectors_) collect(out);
  return out.text();
}

}  // namespace monitor::metrics
