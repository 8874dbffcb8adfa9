#include "spool/hand_out.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "spool/spool_folder.h"

namespace monitor::spool {
namespace {

// A record interrupted this often is handed out alone.
constexpr uint32_t kAloneFrom = 2;

}  // namespace

HandOut::HandOut(SegmentSet& set, Spans interrupted, std::unique_ptr<SpoolFile> handed_file,
                 uint64_t first_appended_here)
    : set_(set),
      first_appended_here_(first_appended_here),
      interrupted_(std::move(interrupted)),
      handed_file_(std::move(handed_file)),
      cursor_segment_(set.OldestHeld()),
      cursor_expected_(set.OldestHeld()) {
  WriteHanded();
}

// Rewrites the file `handed`: one write, no sync. A failure costs only the counts a death would
// add, so it is not reported.
void HandOut::WriteHanded() {
  if (handed_file_ == nullptr) return;
  const std::string data = EncodeHanded(handed_ranges_, interrupted_);
  size_t written = 0;
  handed_file_->WriteAt(0, data, written).IgnoreError();
}

bool HandOut::Few(size_t max_records, int64_t max_bytes) {
  if (!returned_.empty()) return false;
  NormalizeCursor();
  const auto newest = std::prev(set_.segments().end());
  if (cursor_segment_ != newest->first) return false;
  return set_.synced_next() - cursor_expected_ < max_records &&
         (max_bytes <= 0 || newest->second.size - cursor_offset_ < max_bytes);
}

bool HandOut::Unread() {
  NormalizeCursor();
  return cursor_offset_ < set_.segments().at(cursor_segment_).size;
}

uint64_t HandOut::CursorPosition() {
  NormalizeCursor();
  return cursor_expected_;
}

// Moves the cursor off deleted segments, damaged runs and finished segments.
void HandOut::NormalizeCursor() {
  auto& segments = set_.segments();
  auto it = segments.lower_bound(cursor_segment_);
  if (it->first != cursor_segment_) {
    cursor_segment_ = it->first;
    cursor_offset_ = 0;
  }
  while (true) {
    if (auto run = it->second.damaged.find(cursor_offset_); run != it->second.damaged.end()) {
      cursor_offset_ = run->second;
    } else if (cursor_offset_ >= it->second.size && std::next(it) != segments.end()) {
      ++it;
      cursor_segment_ = it->first;
      cursor_offset_ = 0;
    } else {
      break;
    }
  }
  cursor_expected_ = std::max(cursor_expected_, cursor_segment_);
}

ReadPlan HandOut::Plan(size_t max_records) {
  auto& segments = set_.segments();
  ReadPlan plan;
  if (!returned_.empty()) {
    uint64_t expected = returned_.begin()->first;
    for (auto it = returned_.begin();
         it != returned_.end() && it->first == expected && plan.returned.size() < max_records;
         ++it, ++expected) {
      plan.returned.push_back(*it);
      plan.files.emplace(it->second.segment, segments.at(it->second.segment).file);
    }
    return plan;
  }
  auto it = segments.find(cursor_segment_);
  plan.segment = cursor_segment_;
  plan.file = it->second.file;
  plan.offset = cursor_offset_;
  plan.end = it->second.size;
  plan.damaged.insert(it->second.damaged.lower_bound(cursor_offset_), it->second.damaged.end());
  plan.lo = cursor_expected_;
  plan.hi = std::next(it) == segments.end() ? set_.synced_next() : std::next(it)->first;
  return plan;
}

// Whether `record` may join `records` (whose payloads hold `bytes`) under the bounds of a Take,
// giving it its interrupted count and append time: a first record always may.
bool HandOut::Joins(Record& record, const std::vector<Record>& records, int64_t max_bytes,
                    int64_t bytes) {
  record.interrupted = CountAt(interrupted_, record.position);
  if (record.position >= first_appended_here_) record.appended = set_.times().At(record.position);
  if (records.empty()) return true;
  if (record.interrupted >= kAloneFrom || records.back().interrupted >= kAloneFrom) return false;
  return max_bytes <= 0 || bytes + static_cast<int64_t>(record.payload.size()) <= max_bytes;
}

bool HandOut::Commit(const ReadPlan& plan, std::vector<SegmentRead>& reads, size_t max_records,
                     int64_t max_bytes, std::vector<Record>& records, int64_t& bytes,
                     std::vector<Recovery::Damage>& damaged) {
  if (!plan.returned.empty()) {
    for (SegmentRead& read : reads) {
      const uint64_t position = read.record.position;
      auto it = returned_.find(position);
      if (read.damaged) {
        if (it != returned_.end()) {
          returned_.erase(it);
          set_.Lose(position, position);
          damaged.push_back({SegmentName(read.location.segment), read.location.offset,
                             static_cast<int64_t>(read.location.size)});
        }
        break;
      }
      if (it == returned_.end()) {
        if (records.empty()) continue;
        break;
      }
      if (!records.empty() && position != records.back().position + 1) break;
      if (!Joins(read.record, records, max_bytes, bytes)) break;
      handed_.insert(*it);
      returned_.erase(it);
      bytes += static_cast<int64_t>(read.record.payload.size());
      records.push_back(std::move(read.record));
    }
    return false;
  }
  // The cursor may have moved only if its segment was deleted meanwhile (every record done).
  if (cursor_segment_ != plan.segment || cursor_offset_ != plan.offset) return false;
  for (SegmentRead& read : reads) {
    if (read.damaged) {
      SegmentSet::Segment& segment = set_.segments().at(plan.segment);
      const int64_t end = read.location.offset + static_cast<int64_t>(read.location.size);
      segment.damaged.emplace(read.location.offset, end);
      damaged.push_back({SegmentName(plan.segment), read.location.offset,
                         static_cast<int64_t>(read.location.size)});
      // The positions the run held are lost: done, so that no Take spans them.
      const uint64_t next = read.record.position != 0 ? read.record.position : plan.hi;
      if (next > cursor_expected_) set_.Lose(cursor_expected_, next - 1);
      cursor_offset_ = end;
      cursor_expected_ = std::max(cursor_expected_, next);
      if (!records.empty()) return false;
      continue;
    }
    const uint64_t position = read.record.position;
    if (set_.IsDone(position)) {
      if (!records.empty()) return false;
    } else {
      if (!returned_.empty() || records.size() == max_records) return false;
      if (!records.empty() && position != records.back().position + 1) return false;
      if (!Joins(read.record, records, max_bytes, bytes)) return false;
      handed_.emplace(position, read.location);
      bytes += static_cast<int64_t>(read.record.payload.size());
      records.push_back(std::move(read.record));
    }
    cursor_offset_ = read.location.offset + static_cast<int64_t>(read.location.size);
    cursor_expected_ = position + 1;
  }
  return true;
}

void HandOut::Taken(uint64_t first, uint64_t last) {
  handed_ranges_.emplace(first, Span{last, 0});
  WriteHanded();
}

void HandOut::Prepared(uint64_t first, uint64_t last) {
  if (EraseSpans(handed_ranges_, first, last)) WriteHanded();
}

void HandOut::Return(uint64_t first, uint64_t last) {
  for (auto it = handed_.lower_bound(first); it != handed_.end() && it->first <= last;) {
    returned_.insert(*it);
    it = handed_.erase(it);
  }
  if (EraseSpans(handed_ranges_, first, last)) WriteHanded();
}

void HandOut::Done(uint64_t first, uint64_t last) {
  handed_.erase(handed_.lower_bound(first), handed_.upper_bound(last));
  returned_.erase(returned_.lower_bound(first), returned_.upper_bound(last));
  const bool was_handed = EraseSpans(handed_ranges_, first, last);
  if (EraseSpans(interrupted_, first, last) || was_handed) WriteHanded();
}

}  // namespace monitor::spool
