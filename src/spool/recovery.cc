#include "spool/recovery.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "common/path.h"
#include "common/status_macros.h"
#include "spool/record_format.h"
#include "spool/spool_folder.h"

namespace monitor::spool {

absl::Status Recover(const std::string& dir, const std::map<uint64_t, std::string>& found,
                     uint32_t key, uint64_t reserved, RecoveredState& state, Recovery& recovery) {
  // The first position no record has shown yet; positions skipped below it are gaps.
  uint64_t expected = found.empty() ? 1 : found.begin()->first;
  for (auto it = found.begin(); it != found.end(); ++it) {
    const bool newest = std::next(it) == found.end();
    // No record was written at or past the reservation.
    const uint64_t hi = newest ? (reserved > 0 ? reserved : kNoPosition) : std::next(it)->first;
    const std::string path = JoinPath(dir, it->second);
    ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file, OpenSpoolFile(path, /*create=*/false));
    ASSIGN_OR_RETURN(int64_t size, file->Size());
    absl::StatusOr<absl::Time> modified = file->ModifiedTime();
    state.appended.emplace(it->first, modified.ok() ? *modified : absl::Now());
    std::string data(static_cast<size_t>(size), '\0');
    ASSIGN_OR_RETURN(size_t read, file->ReadAt(0, data.data(), data.size()));
    data.resize(read);

    RecoveredSegment segment;
    segment.path = path;
    size_t offset = 0;
    while (offset < data.size()) {
      const uint64_t lo = std::max(expected, it->first);
      if (std::optional<DecodedRecord> record = DecodeNextRecord(data, offset, lo, hi, key)) {
        if (record->position > expected) state.done.Add(expected, record->position - 1);
        expected = record->position + 1;
        ++state.records;
        offset += record->size;
        continue;
      }
      std::optional<size_t> next = FindKeyedRecord(data, offset + 1, lo, hi, key);
      if (!next && newest) {
        // Bytes written past the last record; zeros after them are room made ahead.
        const size_t written = data.find_last_not_of('\0') + 1;
        if (written <= offset) {
          // Only room made ahead: kept for the next batches.
          state.newest_length = static_cast<int64_t>(data.size());
          data.resize(offset);
          break;
        }
        // Most likely a write the process did not finish (never synced, so never acknowledged);
        // else damage to synced records, whose positions the reservation keeps from being given
        // again. Cut either way; a keyed record that verifies in what is cut (at a position the
        // chain cannot take) shows that this was no plain tear.
        const size_t cut = written - offset;
        if (FindKeyedRecord(data, offset + 1, 0, kNoPosition, key)) {
          recovery.damaged.push_back(
              {it->second, static_cast<int64_t>(offset), static_cast<int64_t>(cut)});
        } else {
          recovery.torn_segment = it->second;
          recovery.torn_bytes = static_cast<int64_t>(cut);
        }
        RETURN_IF_ERROR(file->Truncate(static_cast<int64_t>(offset)));
        RETURN_IF_ERROR(file->Sync());
        data.resize(offset);
        break;
      }
      const size_t end = next ? *next : data.size();
      segment.damaged.emplace(static_cast<int64_t>(offset), static_cast<int64_t>(end));
      recovery.damaged.push_back(
          {it->second, static_cast<int64_t>(offset), static_cast<int64_t>(end - offset)});
      offset = end;
    }
    segment.size = static_cast<int64_t>(data.size());
    if (newest) state.newest_length = std::max(state.newest_length, segment.size);
    segment.file = std::move(file);
    state.bytes += segment.size;
    state.segments.emplace(it->first, std::move(segment));
  }
  if (state.segments.empty()) {
    // A new spool: its first segment is made now, so that the next position is durable from the
    // start.
    const std::string path = JoinPath(dir, SegmentName(1));
    ASSIGN_OR_RETURN(std::unique_ptr<SpoolFile> file, OpenSpoolFile(path, /*create=*/true));
    RETURN_IF_ERROR(SyncDirectory(dir));
    RecoveredSegment& segment = state.segments[1];
    segment.path = path;
    segment.file = std::move(file);
  }
  state.next_position = std::max({expected, std::prev(state.segments.end())->first, reserved});
  state.reserved = reserved;
  // Positions below the newest segment's name or the reservation that no record holds (lost to
  // damage, cut, or never used) are gaps too.
  if (state.next_position > expected) state.done.Add(expected, state.next_position - 1);
  recovery.records = state.records;
  recovery.bytes = state.bytes;
  return absl::OkStatus();
}

}  // namespace monitor::spool
