/*
 * Edits and looks up counted position ranges, finding the candidate span by stepping back from
 * upper_bound.
 */
#include "spool/position_set.h"

namespace monitor::spool {

bool EraseSpans(Spans& spans, uint64_t first, uint64_t last) {
  bool erased = false;
  auto it = spans.upper_bound(first);
  if (it != spans.begin() && std::prev(it)->second.last >= first) --it;
  while (it != spans.end() && it->first <= last) {
    const uint64_t begin = it->first;
    const Span span = it->second;
    it = spans.erase(it);
    erased = true;
    // The parts outside first..last keep their count: erasing 13..15 from 10..20 leaves 10..12 and
    // 16..20. Neither first - 1 nor last + 1 can wrap here.
    if (begin < first) spans.emplace(begin, Span{first - 1, span.count});
    if (span.last > last) {
      spans.emplace(last + 1, span);
      break;
    }
  }
  return erased;
}

uint32_t CountAt(const Spans& spans, uint64_t position) {
  auto it = spans.upper_bound(position);
  if (it == spans.begin()) return 0;
  --it;
  return it->second.last >= position ? it->second.count : 0;
}

}  // namespace monitor::spool
