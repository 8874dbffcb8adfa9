#include "spool/append_times.h"

#include <iterator>

namespace monitor::spool {

void AppendTimes::Note(uint64_t first, absl::Time now) {
  times_.emplace_hint(times_.end(), first, now);
  if (times_.size() < 3 * keep_) return;
  // Past 3 * keep_ entries, those older than the newest keep_ / 2 are thinned; a thinned entry's
  // records take the time of the entry kept before it. The records an entry stands for were all
  // appended before the entry after it, so an entry is dropped only where the kept one before it
  // and the one after it lie less than a step of the span / keep_ apart: whatever rounds came
  // before, no record's time is then read more than a step early. Kept entries two apart lie at
  // least a step apart, so at most 2 * keep_ + keep_ / 2 remain.
  const absl::Duration step =
      (times_.rbegin()->second - times_.begin()->second) / static_cast<int64_t>(keep_);
  const auto exact =
      std::prev(times_.end(), static_cast<std::ptrdiff_t>(std::max<size_t>(keep_ / 2, 1)));
  absl::Time kept = times_.begin()->second;
  for (auto it = std::next(times_.begin()); it != exact;) {
    const auto after = std::next(it);
    if (after->second - kept < step) {
      it = times_.erase(it);
    } else {
      kept = it->second;
      it = after;
    }
  }
}

std::optional<absl::Time> AppendTimes::At(uint64_t position) const {
  auto it = times_.upper_bound(position);
  if (it == times_.begin()) return std::nullopt;
  return std::prev(it)->second;
}

void AppendTimes::ForgetBelow(uint64_t oldest) {
  while (times_.size() > 1 && std::next(times_.begin())->first <= oldest) {
    times_.erase(times_.begin());
  }
}

}  // namespace monitor::spool
