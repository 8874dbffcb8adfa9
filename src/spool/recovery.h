#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "spool/position_set.h"
#include "spool/record.h"
#include "spool/spool_file.h"

namespace monitor::spool {

// A segment file as Open found it.
struct RecoveredSegment {
  std::string path;
  std::shared_ptr<SpoolFile> file;
  // Bytes of whole, synced records (for the newest segment: where the next batch goes).
  int64_t size = 0;
  // Runs of bytes that are no record (offset -> end), skipped by Take.
  std::map<int64_t, int64_t> damaged;
};

// Everything Open found; the newest segment is the one appended to.
struct RecoveredState {
  std::map<uint64_t, RecoveredSegment> segments;
  PositionSet done;  // the gaps damage left
  uint64_t next_position = 1;
  uint64_t reserved = 0;  // the reservation read at Open
  uint64_t records = 0;
  int64_t bytes = 0;
  // The newest segment file's length: past its records (its `size`), zeros that the sync task
  // made room for ahead and has not written yet.
  int64_t newest_length = 0;
  // When the records of each segment were appended (its file's modification time).
  std::map<uint64_t, absl::Time> appended;
  // The interrupted counts, and the file that keeps them.
  Spans interrupted;
  std::unique_ptr<SpoolFile> handed_file;
};

// Reads the segment files `found` (first position -> name) in order, checks every record along
// the chain (see record_format.h) with the records keyed by `key`, and fills `state` (but its
// interrupted counts) and `recovery`. `reserved`: the reservation, 0 when there is none. Bad
// bytes at the end of the newest segment with no record the chain accepts after them are cut:
// reported as a torn tail, or as damage when a keyed record that verifies lies in what is cut
// (zeros after them are not counted in what is reported). Zeros alone there are room made
// ahead: kept, and not reported.
// Bad bytes elsewhere are a damaged run, skipped, and the records after it read on. The next
// position is at least the reservation; the positions skipped are done. Fails only when a file
// cannot be read, cut or made.
absl::Status Recover(const std::string& dir, const std::map<uint64_t, std::string>& found,
                     uint32_t key, uint64_t reserved, RecoveredState& state, Recovery& recovery);

}  // namespace monitor::spool
