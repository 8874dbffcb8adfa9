#include "spool/append_times.h"

#include <iterator>

namespace monitor::spool {

void AppendTimes::Note(uint64_t first, absl::Time now) {
  times_.emplace_hint(times_.end(), first, now);
  if (times_.size() < 2 * keep_) return;
  // Past 2 * keep_ entries, those older than the newest keep_ / 2 are thinned to lie a step of
  // their span / keep_ apart; a thinned entry's records take the time of the entry before it.
  const absl::Duration step =
      (times_.rbegin()->second - times_.begin()->second) / static_cast<int64_t>(keep_);
  const auto exact = std::prev(times_.end(), static_cast<std::ptrdiff_t>(keep_ / 2));
  absl::Time kept = times_.begin()->second;
  for (auto it = std::next(times_.begin()); it != exact;) {
    if (it->second - kept < step) {
      it = times_.erase(it);
    } else {
      kept = it->second;
      ++it;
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
