#include "spool/segment_writer.h"

#include <algorithm>
#include <utility>

#include "common/path.h"
#include "spool/record_format.h"
#include "spool/spool_folder.h"

namespace monitor::spool {
namespace {

// How far ahead of its writes room is made in the newest segment file (see MakeRoom): a group
// written within the file's length, over blocks already written, syncs its data alone, while
// one written past it also syncs the file's new length.
constexpr int64_t kRoomAhead = int64_t{1} << 20;

}  // namespace

SegmentWriter::SegmentWriter(std::string dir, uint32_t key, int64_t segment_limit,
                             int64_t max_bytes, WrapFile wrap, Segment newest, int64_t size,
                             int64_t length, uint64_t reserved)
    : dir_(std::move(dir)),
      key_(key),
      segment_limit_(segment_limit),
      max_bytes_(max_bytes),
      wrap_(std::move(wrap)),
      newest_(std::move(newest)),
      size_(size),
      length_(length),
      reserved_(reserved) {}

std::shared_ptr<SpoolFile> SegmentWriter::Wrapped(std::shared_ptr<SpoolFile> file) const {
  return wrap_ ? wrap_(std::move(file)) : file;
}

void SegmentWriter::Add(uint64_t position, uint8_t kind, std::string_view payload) {
  EncodeRecord(key_, position, kind, payload, group_);
}

SegmentWriter::Written SegmentWriter::Commit(uint64_t first, uint64_t count, int64_t held) {
  Written written;
  absl::Status& status = written.status;
  if (first + count > reserved_) {
    // Reserved (and synced) before any record past the reservation is written.
    const uint64_t reserved = first + count + kReservationBlock;
    status = WriteReservation(dir_, reserved);
    if (status.ok()) reserved_ = reserved;
  }
  if (status.ok() && size_ >= segment_limit_) {
    // A closed segment ends with its last record: room made ahead under a larger limit (an
    // earlier run's) is given back, or the next Open would take its zeros for damage.
    if (length_ > size_ && newest_.file->Truncate(size_).ok()) newest_.file->Sync().IgnoreError();
    status = StartSegment(first);
    if (newest_.first == first) written.started = newest_;
  }
  const int64_t offset = size_;
  if (status.ok()) {
    MakeRoom(offset + static_cast<int64_t>(group_.size()), held);
    size_t put = 0;
    status = newest_.file->WriteAt(offset, group_, put);
    length_ = std::max(length_, offset + static_cast<int64_t>(put));
    if (status.ok()) status = newest_.file->Sync();
    if (status.ok()) {
      size_ = offset + static_cast<int64_t>(group_.size());
    } else {
      // Cut what the failed group left, so that the file ends with its last synced record and
      // the next group lands there. Should the cut fail too, readers still read only up to the
      // synced size, and the next group writes over the rest.
      if (newest_.file->Truncate(offset).ok()) newest_.file->Sync().IgnoreError();
      length_ = offset;
    }
  }
  group_.clear();
  written.newest = newest_.first;
  written.size = size_;
  return written;
}

// Makes room in the newest segment file for a group that ends at `end` and the groups after it:
// up to kRoomAhead past it, within the segment's limit and, with the `held` bytes of the segment
// files, within max_bytes. The room is zeros, written and synced (room taken with fallocate is
// marked unwritten, and each first write into a block would sync that mark too). Where no room
// can be made, the write lengthens the file.
void SegmentWriter::MakeRoom(int64_t end, int64_t held) {
  if (end <= length_) return;
  const int64_t length = std::min({end + kRoomAhead, segment_limit_, size_ + max_bytes_ - held});
  if (length < end) return;
  static const std::string* const zeros = new std::string(static_cast<size_t>(kRoomAhead), '\0');
  const int64_t from = length_;
  absl::Status status;
  for (int64_t at = from; status.ok() && at < length;) {
    size_t written = 0;
    const size_t size = static_cast<size_t>(std::min<int64_t>(length - at, kRoomAhead));
    status = newest_.file->WriteAt(at, std::string_view(*zeros).substr(0, size), written);
    at += static_cast<int64_t>(written);
    length_ = std::max(length_, at);
  }
  if (status.ok()) status = newest_.file->Sync();
  if (status.ok()) return;
  // Given back, so that the file ends where the records and the room known to be there end;
  // should the cut fail, length_ still covers every byte written, and the segment is cut to its
  // last record when it is closed.
  if (newest_.file->Truncate(from).ok()) length_ = from;
}

// Begins the segment named `first`, made durable in its folder, as the newest.
absl::Status SegmentWriter::StartSegment(uint64_t first) {
  const std::string path = JoinPath(dir_, SegmentName(first));
  absl::StatusOr<std::unique_ptr<SpoolFile>> made = OpenSpoolFile(path, /*create=*/true);
  absl::Status status = made.status();
  // An earlier attempt that failed may have left the file; it holds nothing synced.
  if (status.ok()) status = (*made)->Truncate(0);
  if (status.ok()) status = SyncDirectory(dir_);
  if (!status.ok()) {
    made = nullptr;
    RemoveFile(path).IgnoreError();
    return status;
  }
  newest_ = {first, path, Wrapped(std::move(*made))};
  size_ = 0;
  length_ = 0;
  return absl::OkStatus();
}

}  // namespace monitor::spool
