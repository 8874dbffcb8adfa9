/*
 * Tests the writer on memory files that count writes and syncs and can be told to fail, with a
 * real temporary folder for reservations and new segments. The tests commit groups through a
 * writer, then check the outcome Commit returns and what was left behind, mostly by decoding the
 * file's bytes again. A writer starts on `newest_`; segments it begins itself go to `made_`.
 */
#include "spool/segment_writer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_directory.h"
#include "gtest/gtest.h"
#include "spool/record_format.h"
#include "spool/spool_folder.h"
#include "spool/testing/memory_file.h"

namespace monitor::spool {
namespace {

constexpr uint32_t kKey = 0x5eed;
constexpr int64_t kPayload = 100;
constexpr int64_t kRecord = static_cast<int64_t>(kRecordHeaderSize) + kPayload;

class SegmentWriterTest : public ::testing::Test {
 protected:
  // A writer whose newest segment, beginning at position 1, is `newest_`; segments it begins are
  // memory files too, kept in `made_`.
  SegmentWriter Writer(int64_t segment_limit = int64_t{64} << 20, uint64_t reserved = 1 << 20) {
    // Drops the file opened in dir_ and puts a memory file in its place, so a new segment has a
    // file on disk but its records land in `made_`.
    const WrapFile wrap = [this](std::shared_ptr<SpoolFile>) -> std::shared_ptr<SpoolFile> {
      made_.push_back(std::make_shared<test::MemorySpoolFile>());
      return made_.back();
    };
    // The default reservation lies above the positions used, so Commit writes none unless a test
    // passes a lower one.
    return SegmentWriter(dir_.path(), kKey, segment_limit, int64_t{1} << 30, wrap,
                         {1, dir_.Join(SegmentName(1)), newest_}, 0, 0, reserved);
  }

  // Adds `count` records from `first` and commits them.
  static SegmentWriter::Written Group(SegmentWriter& writer, uint64_t first, uint64_t count) {
    for (uint64_t p = first; p < first + count; ++p) {
      writer.Add(p, 7, std::string(kPayload, static_cast<char>('a' + p % 26)));
    }
    return writer.Commit(first, count, /*held=*/0);
  }

  // The positions of the records `file` holds up to `size`, read along the chain.
  static std::vector<uint64_t> Positions(const test::MemorySpoolFile& file, int64_t size) {
    // Cut at `size`, since the zeros of room made ahead may follow.
    const std::string data = file.data().substr(0, static_cast<size_t>(size));
    std::vector<uint64_t> positions;
    size_t offset = 0;
    uint64_t next = 1;
    while (offset < data.size()) {
      std::optional<DecodedRecord> record = DecodeNextRecord(data, offset, next, 1 << 20, kKey);
      if (!record) break;
      positions.push_back(record->position);
      next = record->position + 1;
      offset += record->size;
    }
    return positions;
  }

  test::TempDirectory dir_;
  std::shared_ptr<test::MemorySpoolFile> newest_ = std::make_shared<test::MemorySpoolFile>();
  std::vector<std::shared_ptr<test::MemorySpoolFile>> made_;
};

TEST_F(SegmentWriterTest, AGroupIsOneWriteAndOneSyncIntoRoomMadeAhead) {
  SegmentWriter writer = Writer();
  SegmentWriter::Written first = Group(writer, 1, 3);
  ASSERT_TRUE(first.status.ok()) << first.status;
  EXPECT_EQ(first.newest, 1u);
  EXPECT_EQ(first.size, 3 * kRecord);
  EXPECT_FALSE(first.started.has_value());
  // Zeros past the records: room made ahead, synced before the group.
  EXPECT_GT(std::ssize(newest_->synced()), 3 * kRecord);
  // Counted from here because the first group also paid for the room; the second ends within it,
  // so MakeRoom returns at once.
  const int writes = newest_->writes();
  const int syncs = newest_->syncs();
  SegmentWriter::Written second = Group(writer, 4, 5);
  ASSERT_TRUE(second.status.ok());
  EXPECT_EQ(newest_->writes(), writes + 1);
  EXPECT_EQ(newest_->syncs(), syncs + 1);
  EXPECT_EQ(second.size, 8 * kRecord);
  EXPECT_EQ(Positions(*newest_, second.size), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SegmentWriterTest, AFailedGroupIsCutOffAndTheNextLandsWhereItWould) {
  struct Case {
    const char* name;
    bool fail_write;
    absl::StatusCode code;
  };
  for (const Case& c : {Case{"write", true, absl::StatusCode::kResourceExhausted},
                        Case{"sync", false, absl::StatusCode::kUnavailable}}) {
    SCOPED_TRACE(c.name);
    // Replaced before Writer() is called, which hands this pointer to the new writer.
    newest_ = std::make_shared<test::MemorySpoolFile>();
    SegmentWriter writer = Writer();
    ASSERT_TRUE(Group(writer, 1, 2).status.ok());
    if (c.fail_write) {
      newest_->FailWrites(true);
    } else {
      newest_->FailSyncs(true);
    }
    // This group fits in the room already made, so the failure hits its own write or sync.
    SegmentWriter::Written failed = Group(writer, 3, 2);
    EXPECT_EQ(failed.status.code(), c.code) << failed.status;
    EXPECT_EQ(failed.size, 2 * kRecord);
    EXPECT_EQ(std::ssize(newest_->data()), 2 * kRecord);  // the file ends with its last record
    newest_->FailWrites(false);
    newest_->FailSyncs(false);
    // The same positions are used again, as the failed group left the writer's size where it was.
    SegmentWriter::Written again = Group(writer, 3, 2);
    ASSERT_TRUE(again.status.ok()) << again.status;
    EXPECT_EQ(Positions(*newest_, again.size), (std::vector<uint64_t>{1, 2, 3, 4}));
  }
}

TEST_F(SegmentWriterTest, PositionsPastTheReservationAreReservedDurablyFirst) {
  SegmentWriter writer = Writer(int64_t{64} << 20, /*reserved=*/0);
  // Positions 1 to 3 end at 4, past a reservation of 0, so the new one is 4 plus a block.
  ASSERT_TRUE(Group(writer, 1, 3).status.ok());
  EXPECT_EQ(writer.reserved(), 4 + kReservationBlock);
  absl::StatusOr<uint64_t> stored = ReadReservation(dir_.path());
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_EQ(*stored, writer.reserved());
}

TEST_F(SegmentWriterTest, AFullSegmentIsClosedAtItsLastRecordAndANewOneBegun) {
  SegmentWriter writer = Writer(/*segment_limit=*/4096);
  uint64_t next = 1;
  SegmentWriter::Written written;
  // The limit is checked before a group is written, so one group may overrun it and the next
  // begins the new segment. Ten records take at least 1000 bytes, so five groups pass 4096 at the
  // latest and the bound of 100 is not reached.
  while (!written.started.has_value() && next < 100) {
    written = Group(writer, next, 10);
    ASSERT_TRUE(written.status.ok()) << written.status;
    next += 10;
  }
  ASSERT_TRUE(written.started.has_value());
  // `next` has already moved on: if the new segment begins at 41, it is 51, and the closed one
  // holds 1 to 40, which is next - 11 records.
  EXPECT_EQ(written.started->first, next - 10);
  EXPECT_EQ(written.newest, next - 10);
  EXPECT_EQ(written.started->path, dir_.Join(SegmentName(next - 10)));
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(written.started->file, made_[0]);
  EXPECT_EQ(written.size, 10 * kRecord);
  // The closed one holds its records and nothing after them.
  const int64_t closed = static_cast<int64_t>(next - 11) * kRecord;
  // Room stops at the segment limit, and closing needs at least that many bytes of records, so by
  // then they have covered all the zeros.
  EXPECT_EQ(std::ssize(newest_->data()), closed);
  EXPECT_EQ(Positions(*newest_, closed).size(), next - 11);
}

}  // namespace
}  // namespace monitor::spool
