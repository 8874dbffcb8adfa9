#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "spool/position_set.h"
#include "spool/record.h"
#include "spool/segment_reader.h"
#include "spool/segment_set.h"
#include "spool/spool_file.h"

namespace monitor::spool {

// Which records are handed out, given back, and where reading goes on (the cursor), and the
// interrupted counts with the file `handed` that keeps them across a death of the process. Plans
// what a Take reads and hands out what was read. Not thread-safe: the spool calls it under its
// lock, with the segment set it reads from.
class HandOut {
 public:
  // `first_appended_here`: records below it were found at Open.
  HandOut(SegmentSet& set, Spans interrupted, std::unique_ptr<SpoolFile> handed_file,
          uint64_t first_appended_here);

  // Records were given back, to be handed out before any other.
  bool HasReturned() const { return !returned_.empty(); }
  // Whether the cursor has records to read.
  bool Unread();
  // Whether less than `max_records` records or `max_bytes` waits to be handed out: nothing given
  // back, and what the cursor has to read lies in the newest segment and is less.
  bool Few(size_t max_records, int64_t max_bytes);
  // The position the record at the cursor carries at least.
  uint64_t CursorPosition();

  ReadPlan Plan(size_t max_records);
  // Hands out what was read by `plan`, adding to `records` (whose payloads hold `bytes`) as far as
  // it is still to be handed out and the bounds allow; damage read past is added to `damaged`.
  // Returns whether the run may go on with what the cursor reads next.
  bool Commit(const ReadPlan& plan, std::vector<SegmentRead>& reads, size_t max_records,
              int64_t max_bytes, std::vector<Record>& records, int64_t& bytes,
              std::vector<Recovery::Damage>& damaged);

  // first..last were handed out by one Take.
  void Taken(uint64_t first, uint64_t last);
  void Prepared(uint64_t first, uint64_t last);
  void Return(uint64_t first, uint64_t last);
  void Done(uint64_t first, uint64_t last);

 private:
  bool Joins(Record& record, const std::vector<Record>& records, int64_t max_bytes, int64_t bytes);
  void NormalizeCursor();
  void WriteHanded();

  SegmentSet& set_;
  const uint64_t first_appended_here_;
  Spans interrupted_;
  Spans handed_ranges_;
  const std::unique_ptr<SpoolFile> handed_file_;
  std::map<uint64_t, Location> handed_;
  std::map<uint64_t, Location> returned_;
  uint64_t cursor_segment_;
  int64_t cursor_offset_ = 0;
  uint64_t cursor_expected_;
};

}  // namespace monitor::spool
