/*
 * Reads the records a plan names, in one of two ways. Records given back are fetched one by one
 * from where each lies. Otherwise one segment is walked front to back through a window of its
 * bytes: a turn skips a run already known as damaged, decodes the record at the offset, or, where
 * none verifies, searches on for the next that does and reports the bytes between. The lower bound
 * on positions rises past each record read, so the walk never goes back.
 */
#include "spool/segment_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "spool/record_format.h"

namespace monitor::spool {
namespace {

// The segment is read in pieces of this size (more for a larger record).
constexpr size_t kReadChunk = size_t{1} << 20;

Record ToRecord(const DecodedRecord& decoded) {
  Record record;
  record.position = decoded.position;
  record.kind = decoded.kind;
  record.payload = std::string(decoded.payload);
  return record;
}

// The limits given to ReadSegment do not apply here. The bounds [position, position + 1) let only
// the expected record verify: for 42 they are [42, 43). plan.files must hold each segment named,
// since at() throws otherwise.
absl::StatusOr<std::vector<SegmentRead>> ReadReturned(const ReadPlan& plan, uint32_t key) {
  std::vector<SegmentRead> reads;
  for (const auto& [position, location] : plan.returned) {
    std::string data(location.size, '\0');
    absl::StatusOr<size_t> n =
        plan.files.at(location.segment)->ReadAt(location.offset, data.data(), data.size());
    if (!n.ok()) return n.status();
    std::optional<DecodedRecord> record = DecodeRecord(data, 0, position, position + 1, key);
    if (!record) {
      // It verified when it was first read, and no longer does: it is lost.
      SegmentRead lost;
      lost.damaged = true;
      // This is the lost record's own position; in a run found by the walk it is that of the
      // record after the run.
      lost.record.position = position;
      lost.location = location;
      reads.push_back(std::move(lost));
      break;
    }
    reads.push_back({ToRecord(*record), location});
  }
  return reads;
}

}  // namespace

absl::StatusOr<std::vector<SegmentRead>> ReadSegment(const ReadPlan& plan, uint32_t key,
                                                     size_t max_records, int64_t max_bytes) {
  if (!plan.returned.empty()) return ReadReturned(plan, key);
  std::vector<SegmentRead> reads;
  // The bytes [base, base + buffer.size()) of the segment.
  std::string buffer;
  int64_t base = plan.offset;
  // Makes the window hold `need` bytes from `offset`, or fewer where plan.end comes first, so
  // callers must check the size. With base 0 and 1048576 bytes held, 100 bytes at 1048570 would
  // end at 1048670, so the window is read anew from 1048570.
  const auto fill = [&](int64_t offset, size_t need) -> absl::Status {
    if (offset >= base && offset + static_cast<int64_t>(need) <= base + std::ssize(buffer)) {
      return absl::OkStatus();
    }
    const size_t size = static_cast<size_t>(
        std::min<int64_t>(plan.end - offset, static_cast<int64_t>(std::max(need, kReadChunk))));
    buffer.resize(size);
    absl::StatusOr<size_t> n = plan.file->ReadAt(offset, buffer.data(), size);
    if (!n.ok()) return n.status();
    buffer.resize(*n);
    base = offset;
    return absl::OkStatus();
  };
  uint64_t lo = plan.lo;
  int64_t offset = plan.offset;
  int64_t read_bytes = 0;
  // Done records are read past too; the count bounds the work of one Take.
  while (offset < plan.end && reads.size() < max_records &&
         (max_bytes <= 0 || read_bytes < max_bytes)) {
    if (auto run = plan.damaged.find(offset); run != plan.damaged.end()) {
      offset = run->second;
      continue;
    }
    if (absl::Status s = fill(offset, kRecordHeaderSize); !s.ok()) return s;
    const std::string_view view(buffer);
    const size_t at = static_cast<size_t>(offset - base);
    size_t need = kRecordHeaderSize;
    if (view.size() - at >= kRecordHeaderSize) {
      // The length is not verified yet, so it is capped: a damaged one cannot ask for more than
      // kMaxPayload.
      need += std::min<uint64_t>(GetLittleEndian(view.data() + at + 4, 4), kMaxPayload);
    }
    // This may refill the buffer and move base, so `view` and `at` must not be used below.
    if (absl::Status s = fill(offset, need); !s.ok()) return s;
    std::optional<DecodedRecord> record =
        DecodeNextRecord(buffer, static_cast<size_t>(offset - base), lo, plan.hi, key);
    if (!record) {
      // Synced bytes that no longer verify: the run up to the next record that does (or to the
      // end) is skipped, as Open skips damage.
      SegmentRead run;
      run.damaged = true;
      run.location = {plan.segment, offset, 0};
      if (absl::Status s = fill(offset, static_cast<size_t>(plan.end - offset)); !s.ok()) {
        return s;
      }
      const size_t from = static_cast<size_t>(offset - base);
      // The record at `from` has just failed, so the search starts one byte on.
      std::optional<size_t> next = FindKeyedRecord(buffer, from + 1, lo, plan.hi, key);
      const size_t next_at = next ? *next : buffer.size();
      run.location.size = next_at - from;
      if (next) {
        std::optional<DecodedRecord> found = DecodeRecord(buffer, next_at, lo, plan.hi, key);
        run.record.position = found->position;
      }
      // A run counts towards max_records but adds nothing to read_bytes.
      reads.push_back(std::move(run));
      offset += static_cast<int64_t>(next_at - from);
      if (!next) break;
      continue;
    }
    reads.push_back({ToRecord(*record), Location{plan.segment, offset, record->size}});
    read_bytes += static_cast<int64_t>(record->payload.size());
    lo = record->position + 1;
    offset += static_cast<int64_t>(record->size);
  }
  return reads;
}

}  // namespace monitor::spool
