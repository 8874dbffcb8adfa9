/*
 * Tests ReadSegment on segments encoded into memory files. Written() builds a segment and keeps
 * the offset of each record, PlanOf() turns it into a plan for the walk, and Positions() reduces
 * the result to what most checks compare. Damage is made by overwriting one byte at a known
 * offset, so the expected runs follow from the recorded offsets.
 */
#include "spool/segment_reader.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spool/record_format.h"
#include "spool/testing/memory_file.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kKey = 0x5eed;

// A segment beginning at position 1 holding `count` records of 10-byte payloads; their offsets.
struct Segment {
  std::shared_ptr<test::MemorySpoolFile> file = std::make_shared<test::MemorySpoolFile>();
  std::vector<int64_t> offsets;
  int64_t end = 0;
};

Segment Written(int count) {
  Segment segment;
  std::string data;
  for (int i = 1; i <= count; ++i) {
    segment.offsets.push_back(std::ssize(data));
    // The letter tells records apart: record 1 holds 'b's and record 3 holds 'd's.
    EncodeRecord(kKey, i, 7, std::string(10, static_cast<char>('a' + i)), data);
  }
  size_t written = 0;
  EXPECT_TRUE(segment.file->WriteAt(0, data, written).ok());
  segment.end = std::ssize(data);
  return segment;
}

// By default the plan covers the whole segment; `hi` lies above every position the tests write.
ReadPlan PlanOf(const Segment& segment, int64_t offset = 0, uint64_t lo = 1) {
  ReadPlan plan;
  plan.segment = 1;
  plan.file = segment.file;
  plan.offset = offset;
  plan.end = segment.end;
  plan.lo = lo;
  plan.hi = 1000;
  return plan;
}

std::vector<uint64_t> Positions(const std::vector<SegmentRead>& reads) {
  std::vector<uint64_t> positions;
  for (const SegmentRead& read : reads) positions.push_back(read.record.position);
  return positions;
}

TEST(SegmentReaderTest, ReadsRecordsInOrderWithinItsBounds) {
  const Segment segment = Written(6);
  struct Case {
    size_t max_records;
    int64_t max_bytes;
    std::vector<uint64_t> positions;
  };
  // The byte bound stops once the payloads read reach it: the record that passes it is the last.
  for (const Case& c : std::vector<Case>{
           {100, 0, {1, 2, 3, 4, 5, 6}}, {2, 0, {1, 2}}, {100, 20, {1, 2}}, {100, 21, {1, 2, 3}}}) {
    // Payloads are 10 bytes: after two records, 20 < 20 fails and the walk stops, while 20 < 21
    // lets the third in.
    absl::StatusOr<std::vector<SegmentRead>> reads =
        ReadSegment(PlanOf(segment), kKey, c.max_records, c.max_bytes);
    ASSERT_TRUE(reads.ok()) << reads.status();
    EXPECT_EQ(Positions(*reads), c.positions);
  }
  // Starting inside the segment takes two matching values: the byte offset of record 3 and the
  // lowest position accepted there.
  absl::StatusOr<std::vector<SegmentRead>> from_third =
      ReadSegment(PlanOf(segment, segment.offsets[2], 3), kKey, 100, 0);
  ASSERT_TRUE(from_third.ok());
  EXPECT_THAT(Positions(*from_third), ElementsAre(3, 4, 5, 6));
  EXPECT_EQ((*from_third)[0].location.offset, segment.offsets[2]);
  EXPECT_EQ((*from_third)[0].record.payload, std::string(10, 'd'));
}

TEST(SegmentReaderTest, DamageIsReportedAsARunUpToTheNextRecordThatVerifies) {
  Segment segment = Written(5);
  segment.file->Overwrite(segment.offsets[2] + 30, "X");  // in record 3's payload
  absl::StatusOr<std::vector<SegmentRead>> reads = ReadSegment(PlanOf(segment), kKey, 100, 0);
  ASSERT_TRUE(reads.ok());
  ASSERT_EQ(reads->size(), 5u);  // 1, 2, the run, 4, 5
  const SegmentRead& run = (*reads)[2];
  EXPECT_TRUE(run.damaged);
  EXPECT_EQ(run.location.offset, segment.offsets[2]);
  // The run ends where record 4 begins, so it is exactly as long as the damaged record.
  EXPECT_EQ(run.location.size, static_cast<size_t>(segment.offsets[3] - segment.offsets[2]));
  EXPECT_EQ(run.record.position, 4u);  // the record after the run
  // The run is left out here, as its position would repeat the 4.
  EXPECT_THAT(Positions({(*reads)[3], (*reads)[4]}), ElementsAre(4, 5));

  // Damage at the end: the run reaches the end, with no record after it.
  Segment tail = Written(3);
  // This byte lies in the header of the last record; the search after it finds nothing, so the
  // position keeps its default of 0.
  tail.file->Overwrite(tail.offsets[2] + 2, "X");
  reads = ReadSegment(PlanOf(tail), kKey, 100, 0);
  ASSERT_TRUE(reads.ok());
  ASSERT_EQ(reads->size(), 3u);
  EXPECT_TRUE((*reads)[2].damaged);
  EXPECT_EQ((*reads)[2].record.position, 0u);
}

TEST(SegmentReaderTest, KnownRunsAreSkippedAndReturnedRecordsReadWhereTheyLie) {
  const Segment segment = Written(4);
  ReadPlan plan = PlanOf(segment);
  // Record 2 is intact, so its absence from the result shows that the map alone makes the walk
  // step over it.
  plan.damaged.emplace(segment.offsets[1], segment.offsets[2]);
  absl::StatusOr<std::vector<SegmentRead>> reads = ReadSegment(plan, kKey, 100, 0);
  ASSERT_TRUE(reads.ok());
  EXPECT_THAT(Positions(*reads), ElementsAre(1, 3, 4));

  // `file`, `offset` and `end` stay unset: with `returned` filled, the walk over one segment is
  // not entered.
  ReadPlan returned;
  returned.files.emplace(1, segment.file);
  for (int i : {2, 3}) {
    returned.returned.emplace_back(
        i, Location{1, segment.offsets[i - 1], static_cast<size_t>(kRecordHeaderSize + 10)});
  }
  reads = ReadSegment(returned, kKey, 100, 0);
  ASSERT_TRUE(reads.ok());
  EXPECT_THAT(Positions(*reads), ElementsAre(2, 3));
  // One that no longer verifies is reported lost, and ends the read.
  segment.file->Overwrite(segment.offsets[1] + 28, "X");
  // Record 3 still verifies but is not reached, since the loop breaks at the lost one.
  reads = ReadSegment(returned, kKey, 100, 0);
  ASSERT_TRUE(reads.ok());
  ASSERT_EQ(reads->size(), 1u);
  EXPECT_TRUE((*reads)[0].damaged);
  EXPECT_EQ((*reads)[0].record.position, 2u);
}

TEST(SegmentReaderTest, AReadErrorIsReturned) {
  const Segment segment = Written(2);
  segment.file->FailReads(true);
  // A failed ReadAt ends the call with its status; it must not be reported as a damaged run.
  absl::StatusOr<std::vector<SegmentRead>> reads = ReadSegment(PlanOf(segment), kKey, 100, 0);
  EXPECT_TRUE(absl::IsUnavailable(reads.status())) << reads.status();
}

}  // namespace
}  // namespace monitor::spool
