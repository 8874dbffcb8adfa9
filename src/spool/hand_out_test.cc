#include "spool/hand_out.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spool/record_format.h"
#include "spool/segment_set.h"
#include "spool/spool_folder.h"
#include "spool/testing/memory_file.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kKey = 0x5eed;

// Two segments as Open would find them: positions 1..10 in the first, 11..20 in the newest,
// handed out through a HandOut as the spool's Take does (plan, read, commit).
class HandOutTest : public ::testing::Test {
 protected:
  HandOutTest() {
    RecoveredState state;
    for (uint64_t first : {1, 11}) {
      auto file = std::make_shared<test::MemorySpoolFile>();
      std::string data;
      for (uint64_t p = first; p < first + 10; ++p) EncodeRecord(kKey, p, 7, "payload", data);
      size_t written = 0;
      EXPECT_TRUE(file->WriteAt(0, data, written).ok());
      files_.push_back(file);
      RecoveredSegment& segment = state.segments[first];
      segment.path = SegmentName(first);
      segment.file = file;
      segment.size = std::ssize(data);
      state.bytes += segment.size;
    }
    state.next_position = 21;
    state.records = 20;
    auto handed = std::make_unique<test::MemorySpoolFile>();
    handed_ = handed.get();
    set_ = std::make_unique<SegmentSet>(state);
    hand_out_ = std::make_unique<HandOut>(*set_, Spans(), std::move(handed), 21);
  }

  // One Take's worth of up to `max` records.
  std::vector<uint64_t> Take(size_t max, std::vector<Recovery::Damage>* damaged = nullptr) {
    std::vector<Record> records;
    std::vector<Recovery::Damage> found;
    int64_t bytes = 0;
    while (records.size() < max && (hand_out_->HasReturned() || hand_out_->Unread())) {
      const ReadPlan plan = hand_out_->Plan(max - records.size());
      absl::StatusOr<std::vector<SegmentRead>> reads =
          ReadSegment(plan, kKey, max - records.size(), 0);
      EXPECT_TRUE(reads.ok()) << reads.status();
      if (!reads.ok()) break;
      const bool more = hand_out_->Commit(plan, *reads, max, 0, records, bytes, found);
      if (!records.empty() && !more) break;
    }
    if (damaged != nullptr) *damaged = found;
    std::vector<uint64_t> positions;
    for (const Record& record : records) positions.push_back(record.position);
    if (!records.empty()) hand_out_->Taken(positions.front(), positions.back());
    return positions;
  }

  std::vector<std::shared_ptr<test::MemorySpoolFile>> files_;
  test::MemorySpoolFile* handed_ = nullptr;
  std::unique_ptr<SegmentSet> set_;
  std::unique_ptr<HandOut> hand_out_;
};

TEST_F(HandOutTest, RecordsAreHandedOutInOrderAndGivenBackFirst) {
  EXPECT_THAT(Take(4), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(Take(4), ElementsAre(5, 6, 7, 8));
  // What is handed out is in the file `handed`, for the next Open to count.
  Spans handed;
  handed.emplace(1, Span{4, 0});
  handed.emplace(5, Span{8, 0});
  EXPECT_EQ(handed_->data().substr(0, EncodeHanded(handed, Spans()).size()),
            EncodeHanded(handed, Spans()));
  hand_out_->Return(2, 4);
  EXPECT_THAT(Take(10), ElementsAre(2, 3, 4));
  // A Take stops at the end of a segment's run only when it is full: the next goes on.
  EXPECT_THAT(Take(10), ElementsAre(9, 10, 11, 12, 13, 14, 15, 16, 17, 18));
  EXPECT_THAT(Take(10), ElementsAre(19, 20));
  EXPECT_THAT(Take(10), IsEmpty());
}

TEST_F(HandOutTest, NoTakeSpansADonePosition) {
  set_->Done(3, 3);
  hand_out_->Done(3, 3);
  set_->Done(6, 7);
  hand_out_->Done(6, 7);
  EXPECT_THAT(Take(100), ElementsAre(1, 2));
  EXPECT_THAT(Take(100), ElementsAre(4, 5));
  EXPECT_THAT(Take(100), ElementsAre(8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20));
  EXPECT_EQ(set_->waiting(), 17u);
}

TEST_F(HandOutTest, DamageReadPastIsReportedAndItsPositionsLost) {
  EXPECT_THAT(Take(2), ElementsAre(1, 2));
  const int64_t record = static_cast<int64_t>(kRecordHeaderSize + 7);
  files_[0]->Overwrite(3 * record + 26, "X");  // position 4's payload
  std::vector<Recovery::Damage> damaged;
  EXPECT_THAT(Take(100, &damaged), ElementsAre(3));
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].segment, SegmentName(1));
  EXPECT_EQ(damaged[0].offset, 3 * record);
  EXPECT_EQ(damaged[0].bytes, record);
  EXPECT_TRUE(set_->IsDone(4));
  EXPECT_EQ(set_->waiting(), 19u);
  EXPECT_THAT(Take(3), ElementsAre(5, 6, 7));
}

TEST(SegmentSetTest, ASegmentIsFinishedOnceAllDoneAndNotTheNewest) {
  RecoveredState state;
  for (uint64_t first : {1, 11, 21}) {
    state.segments[first].path = SegmentName(first);
    state.segments[first].size = 100;
  }
  state.bytes = 300;
  state.next_position = 31;
  state.records = 30;
  SegmentSet set(state);
  EXPECT_FALSE(set.Done(40, 50));  // not held yet
  EXPECT_TRUE(set.Done(1, 9));
  EXPECT_THAT(set.Finished(), IsEmpty());
  set.Done(10, 10);
  set.Done(21, 30);  // the newest: never finished
  ASSERT_EQ(set.Finished().size(), 1u);
  EXPECT_EQ(set.Finished()[0].first, 1u);
  EXPECT_EQ(set.waiting(), 10u);
  EXPECT_EQ(set.OldestWaiting(), 11u);
  set.Forget({1});
  EXPECT_EQ(set.OldestHeld(), 11u);
  EXPECT_EQ(set.bytes(), 200);
  EXPECT_FALSE(set.Done(1, 10));  // gone
}

}  // namespace
}  // namespace monitor::spool
