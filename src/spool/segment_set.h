#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "spool/append_times.h"
#include "spool/position_set.h"
#include "spool/recovery.h"
#include "spool/segment_writer.h"

namespace monitor::spool {

// The live segment files by first position (the last is the newest, appended to), the positions
// done, the records held and not done and their append times. A segment is finished once every
// position in it is done and a newer one exists; it is forgotten only once its file's deletion
// is durable. Not thread-safe: the spool calls it under its lock.
class SegmentSet {
 public:
  using Segment = RecoveredSegment;

  explicit SegmentSet(RecoveredState& state);

  std::map<uint64_t, Segment>& segments() { return segments_; }
  uint64_t OldestHeld() const { return segments_.begin()->first; }
  // The position of the oldest record held and not done (synced_next() when there is none).
  uint64_t OldestWaiting() const;
  // One past the last synced record.
  uint64_t synced_next() const { return synced_next_; }
  uint64_t waiting() const { return waiting_; }
  int64_t bytes() const { return bytes_; }
  const AppendTimes& times() const { return times_; }

  // A group was written: registers a segment it began, and on success its records, synced at
  // `now`, first..first + count - 1.
  void Written(const SegmentWriter::Written& written, uint64_t first, uint64_t count,
               absl::Time now);
  // Marks first..last done (as far as they are held); returns whether any position was held.
  bool Done(uint64_t first, uint64_t last);
  // Marks first..last done as lost (damage read past).
  void Lose(uint64_t first, uint64_t last) { waiting_ -= done_.Add(first, last); }
  bool IsDone(uint64_t position) const { return done_.Contains(position); }
  // The segments, the newest excepted, whose every position is done: first position and path.
  std::vector<std::pair<uint64_t, std::string>> Finished() const;
  // Forgets the segments `deleted` (their files' deletion is durable).
  void Forget(const std::vector<uint64_t>& deleted);

 private:
  std::map<uint64_t, Segment> segments_;
  PositionSet done_;
  uint64_t synced_next_;
  int64_t bytes_;
  uint64_t waiting_;
  AppendTimes times_;
};

// Deletes the files `finished` in `dir` and syncs the folder; returns the first positions of
// those whose deletion is durable (none when the folder's sync failed). A file that cannot be
// deleted is left for a later try.
std::vector<uint64_t> DeleteSegmentFiles(
    const std::string& dir, const std::vector<std::pair<uint64_t, std::string>>& finished);

}  // namespace monitor::spool
