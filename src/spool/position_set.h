#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>

namespace monitor::spool {

constexpr uint64_t kNoPosition = std::numeric_limits<uint64_t>::max();

// The disjoint, non-adjacent ranges [first, last] of positions that are done.
class PositionSet {
 public:
  // Adds [first, last]; returns how many of its positions were not in the set.
  uint64_t Add(uint64_t first, uint64_t last) {
    uint64_t added = last - first + 1;
    // Merge with every range that overlaps or touches [first, last].
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin() && (first == 0 || std::prev(it)->second >= first - 1)) --it;
    while (it != ranges_.end() && (last == kNoPosition || it->first <= last + 1)) {
      const uint64_t overlap_first = std::max(first, it->first);
      const uint64_t overlap_last = std::min(last, it->second);
      if (overlap_first <= overlap_last) added -= overlap_last - overlap_first + 1;
      first = std::min(first, it->first);
      last = std::max(last, it->second);
      it = ranges_.erase(it);
    }
    ranges_.emplace(first, last);
    return added;
  }

  bool Contains(uint64_t position) const { return Covers(position, position); }

  // The first position at or after `position` that is not in the set.
  uint64_t FirstAbsentFrom(uint64_t position) const {
    auto it = ranges_.upper_bound(position);
    if (it == ranges_.begin()) return position;
    --it;
    return it->second >= position ? it->second + 1 : position;
  }

  // Whether every position of [first, last] is in the set.
  bool Covers(uint64_t first, uint64_t last) const {
    auto it = ranges_.upper_bound(first);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= first && it->second >= last;
  }

  // Forgets the positions below `position`.
  void DropBelow(uint64_t position) {
    while (!ranges_.empty() && ranges_.begin()->first < position) {
      auto [first, last] = *ranges_.begin();
      ranges_.erase(ranges_.begin());
      if (last >= position) {
        ranges_.emplace(position, last);
        break;
      }
    }
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

// Disjoint ranges [first, second.last] of positions, each with a count.
struct Span {
  uint64_t last = 0;
  uint32_t count = 0;
};
using Spans = std::map<uint64_t, Span>;

// Removes the positions first..last from `spans`; returns whether any was there.
bool EraseSpans(Spans& spans, uint64_t first, uint64_t last);

// The count of the span holding `position`; 0 when none does.
uint32_t CountAt(const Spans& spans, uint64_t position);

}  // namespace monitor::spool
