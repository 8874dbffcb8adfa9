#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "spool/spool_file.h"

namespace monitor::spool {

// Puts a fault of the file system in a segment file (tests); empty: the files as they are.
using WrapFile = std::function<std::shared_ptr<SpoolFile>(std::shared_ptr<SpoolFile>)>;

// Writes groups of records at the end of the newest segment file, each with one write and one
// sync, beginning a new segment file once the newest holds `segment_limit` bytes; a group that
// fails is cut off again, so that the file ends with its last synced record. Not thread-safe:
// one thread (the spool's sync task) uses it.
class SegmentWriter {
 public:
  struct Segment {
    uint64_t first = 0;
    std::string path;
    std::shared_ptr<SpoolFile> file;
  };
  // A group's outcome: on success the newest segment's records end at `size`. `started` is set
  // when a new newest segment was begun (also when the group then failed).
  struct Written {
    absl::Status status;
    std::optional<Segment> started;
    uint64_t newest = 0;
    int64_t size = 0;
  };

  // `newest` ends its records at `size`, its file at `length` (zeros past `size`: room made
  // ahead). `reserved`: positions from here on were never written.
  SegmentWriter(std::string dir, uint32_t key, int64_t segment_limit, int64_t max_bytes,
                WrapFile wrap, Segment newest, int64_t size, int64_t length, uint64_t reserved);

  // Adds a record to the group being built; its position is the group's first plus its index.
  void Add(uint64_t position, uint8_t kind, std::string_view payload);
  // Writes the group built (positions first..first + count - 1) and syncs it, with `held` bytes in
  // the segment files; the group is empty again afterwards. Positions past the reservation are
  // reserved, durably, first.
  Written Commit(uint64_t first, uint64_t count, int64_t held);

  // Positions from here on were never written.
  uint64_t reserved() const { return reserved_; }
  std::shared_ptr<SpoolFile> Wrapped(std::shared_ptr<SpoolFile> file) const;

 private:
  void MakeRoom(int64_t end, int64_t held);
  absl::Status StartSegment(uint64_t first);

  const std::string dir_;
  const uint32_t key_;
  const int64_t segment_limit_;
  const int64_t max_bytes_;
  const WrapFile wrap_;
  Segment newest_;
  int64_t size_;    // of the newest segment's records
  int64_t length_;  // of its file: past size_, room made ahead
  uint64_t reserved_;
  std::string group_;  // the records added, encoded
};

}  // namespace monitor::spool
