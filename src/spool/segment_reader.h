#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "spool/record.h"
#include "spool/spool_file.h"

namespace monitor::spool {

// Where a record lies.
struct Location {
  uint64_t segment = 0;  // the segment's first position
  int64_t offset = 0;
  size_t size = 0;  // header and payload
};

// What one Take reads, chosen under the spool's lock and read without it: records given back
// (`returned`, in order of position), or else the segment `segment` from `offset` to `end`,
// whose records carry positions in [lo, hi) and whose runs in `damaged` (offset -> end) are
// skipped.
struct ReadPlan {
  std::vector<std::pair<uint64_t, Location>> returned;
  std::map<uint64_t, std::shared_ptr<SpoolFile>> files;  // of the returned records' segments
  uint64_t segment = 0;
  std::shared_ptr<SpoolFile> file;
  int64_t offset = 0;
  int64_t end = 0;
  std::map<int64_t, int64_t> damaged;
  uint64_t lo = 0;
  uint64_t hi = 0;
};

// One record read, or, with `damaged`, a run of bytes that no longer verifies (the reader's
// report of damage): [location.offset, location.offset + location.size), followed by `record`
// (position 0 when the run reaches the plan's end).
struct SegmentRead {
  Record record;
  Location location;
  bool damaged = false;
};

// Reads what `plan` names, in file order: up to `max_records` records, none more once their
// payloads hold `max_bytes` (when above 0). Done records are read too. Fails only on an I/O error.
absl::StatusOr<std::vector<SegmentRead>> ReadSegment(const ReadPlan& plan, uint32_t key,
                                                     size_t max_records, int64_t max_bytes);

}  // namespace monitor::spool
