/*
 * Keeps the books of the live segment files: groups written add records and bytes, and positions
 * marked done make segments finished. Finished ones leave in three steps: Finished() names them,
 * DeleteSegmentFiles() removes their files, and Forget() drops those whose deletion is durable. At
 * least one segment must stay in the map, since the oldest is read without a check.
 */
#include "spool/segment_set.h"

#include <algorithm>
#include <iterator>

#include "spool/spool_file.h"

namespace monitor::spool {

SegmentSet::SegmentSet(RecoveredState& state)
    : segments_(std::move(state.segments)),
      done_(std::move(state.done)),
      synced_next_(state.next_position),
      bytes_(state.bytes),
      waiting_(state.records),
      times_(std::move(state.appended)) {}

uint64_t SegmentSet::OldestWaiting() const {
  return std::min(synced_next_, done_.FirstAbsentFrom(OldestHeld()));
}

void SegmentSet::Written(const SegmentWriter::Written& written, uint64_t first, uint64_t count,
                         absl::Time now) {
  if (written.started.has_value()) {
    // Registered even if the group failed, because later groups go to this segment and look it up
    // with at().
    Segment& segment = segments_[written.started->first];
    segment.path = written.started->path;
    segment.file = written.started->file;
  }
  if (!written.status.ok()) return;
  Segment& newest = segments_.at(written.newest);
  bytes_ += written.size - newest.size;
  newest.size = written.size;
  synced_next_ = first + count;
  waiting_ += count;
  times_.Note(first, now);
}

bool SegmentSet::Done(uint64_t first, uint64_t last) {
  // Only positions that are held count: below the oldest segment they are gone, at or past
  // synced_next_ they are not there yet.
  first = std::max(first, OldestHeld());
  // With the oldest segment at 5 and synced_next_ at 12, Done(1, 20) marks 5 to 11.
  last = std::min(last, synced_next_ - 1);
  if (first > last) return false;
  waiting_ -= done_.Add(first, last);
  times_.ForgetBelow(OldestWaiting());
  return true;
}

std::vector<std::pair<uint64_t, std::string>> SegmentSet::Finished() const {
  std::vector<std::pair<uint64_t, std::string>> finished;
  // With segments at 1, 11 and 21, this checks 1 to 10 and 11 to 20.
  for (auto it = segments_.begin(); std::next(it) != segments_.end(); ++it) {
    if (done_.Covers(it->first, std::next(it)->first - 1)) {
      finished.emplace_back(it->first, it->second.path);
    }
  }
  return finished;
}

void SegmentSet::Forget(const std::vector<uint64_t>& deleted) {
  for (uint64_t first : deleted) {
    auto it = segments_.find(first);
    if (it == segments_.end()) continue;
    bytes_ -= it->second.size;
    segments_.erase(it);
  }
  done_.DropBelow(OldestHeld());
}

std::vector<uint64_t> DeleteSegmentFiles(
    const std::string& dir, const std::vector<std::pair<uint64_t, std::string>>& finished) {
  std::vector<uint64_t> deleted;
  for (const auto& [first, path] : finished) {
    absl::Status status = RemoveFile(path);
    // A file already gone counts too: an earlier try may have removed it and then failed to sync
    // the folder.
    if (status.ok() || absl::IsNotFound(status)) deleted.push_back(first);
  }
  if (deleted.empty() || !SyncDirectory(dir).ok()) return {};
  return deleted;
}

}  // namespace monitor::spool
