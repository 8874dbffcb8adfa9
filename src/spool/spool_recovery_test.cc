#include <malloc.h>
#include <zlib.h>

#include "spool/spool.h"
#include "spool/testing/spool_fixture.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(SpoolTest, OldestWaitingAppendedFollowsDone) {
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  EXPECT_EQ(spool->OldestWaitingAppended(), std::nullopt);
  const absl::Time before_first = absl::Now();
  AppendRecords(*spool, 1, 2);
  const absl::Time before_third = absl::Now();
  AppendRecords(*spool, 3, 1);
  const absl::Time after_third = absl::Now();
  std::optional<absl::Time> oldest = spool->OldestWaitingAppended();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_GE(*oldest, before_first);
  EXPECT_LE(*oldest, before_third);
  spool->Done(1, 2);
  oldest = spool->OldestWaitingAppended();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_GE(*oldest, before_third);
  EXPECT_LE(*oldest, after_third);
  spool->Done(3, 3);
  EXPECT_EQ(spool->OldestWaitingAppended(), std::nullopt);

  // Found at Open: the segment file's modification time, the last write to it (the system's
  // file clock may run a little behind absl::Now, hence the second of slack).
  const absl::Time before_fourth = absl::Now();
  AppendRecords(*spool, 4, 1);
  spool.reset();
  spool = OpenSpool(Options());
  spool->Done(1, 3);
  oldest = spool->OldestWaitingAppended();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_GE(*oldest, before_fourth - absl::Seconds(1));
  EXPECT_LE(*oldest, absl::Now());
}

// A segment file whose syncs do nothing: appends at the pace of the process, not of the disk.
class NoSync final : public SpoolFile {
 public:
  explicit NoSync(std::shared_ptr<SpoolFile> file) : file_(std::move(file)) {}
  absl::StatusOr<size_t> ReadAt(int64_t offset, char* buffer, size_t size) override {
    return file_->ReadAt(offset, buffer, size);
  }
  absl::Status WriteAt(int64_t offset, std::string_view data, size_t& written) override {
    return file_->WriteAt(offset, data, written);
  }
  absl::Status Sync() override { return absl::OkStatus(); }
  absl::Status Truncate(int64_t size) override { return file_->Truncate(size); }
  absl::StatusOr<int64_t> Size() override { return file_->Size(); }
  absl::StatusOr<absl::Time> ModifiedTime() override { return file_->ModifiedTime(); }

 private:
  const std::shared_ptr<SpoolFile> file_;
};

// While nothing is done (the database away for long), each synced batch leaves what the spool
// keeps of its append time: that stays bounded however many batches come, and the oldest
// waiting record's time stays close to the truth.
TEST_F(SpoolTest, WhatIsKeptOfAppendTimesIsBoundedWhileNothingIsDone) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocators are not the one whose use this counts";
#endif
  SpoolOptions options = Options();
  options.wrap_file = [](std::shared_ptr<SpoolFile> file) -> std::shared_ptr<SpoolFile> {
    return std::make_shared<NoSync>(std::move(file));
  };
  std::unique_ptr<Spool> spool = OpenSpool(options);
  constexpr uint64_t kWarm = 20'000;
  constexpr uint64_t kAll = 200'000;
  const absl::Time start = absl::Now();
  // One batch each: every Append waits for its sync.
  AppendRecords(*spool, 1, kWarm);
  const size_t warm_bytes = mallinfo2().uordblks;
  AppendRecords(*spool, kWarm + 1, kAll / 2 - kWarm);
  const absl::Time before_middle = absl::Now();
  AppendRecords(*spool, kAll / 2 + 1, kAll / 2);
  const absl::Time end = absl::Now();
  const size_t all_bytes = mallinfo2().uordblks;
  // 180,000 entries of one per batch would hold some 11 MB.
  EXPECT_LT(all_bytes, warm_bytes + (size_t{2} << 20))
      << "heap in use after " << kWarm << " appends: " << warm_bytes << " bytes, after " << kAll
      << ": " << all_bytes;

  std::optional<absl::Time> oldest = spool->OldestWaitingAppended();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_GE(*oldest, start);
  // Past the first half, a thinned time is at most a step (the span / 4096) earlier.
  spool->Done(1, kAll / 2);
  oldest = spool->OldestWaitingAppended();
  ASSERT_TRUE(oldest.has_value());
  EXPECT_GE(*oldest, before_middle - (end - start) / 4096 - absl::Milliseconds(1));
  EXPECT_LE(*oldest, end);
}

// Record offsets in a spool of equal records.
TEST_F(SpoolTest, TornTailIsCutAndReported) {
  // The tears land after the last record, in the room the sync task made ahead, or past the
  // file's end where it made none: zeros after them are not counted as torn.
  struct Case {
    std::string name;
    // Changes the file of a spool of 10 records of 64 bytes.
    std::function<void(const std::string&)> tear;
    int kept;      // records kept
    int64_t torn;  // bytes cut
  };
  const std::vector<Case> cases = {
      {"last record cut short",
       [](const std::string& path) { std::filesystem::resize_file(path, 10 * 64 - 5); }, 9, 64 - 5},
      {"a header cut short",
       [](const std::string& path) {
         WriteAt(path, 10 * 64, std::string("MSR1\x10\0\0\0\x07", 9));
       },
       10, 9},
      {"garbage after the last record",
       [](const std::string& path) { WriteAt(path, 10 * 64, std::string(300, '\xAB')); }, 10, 300},
      {"garbage after zeros after the last record",
       [](const std::string& path) {
         std::filesystem::resize_file(path, 10 * 64 + 100);
         WriteAt(path, 10 * 64 + 100, std::string(50, '\xAB'));
       },
       10, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDirectory dir;
    const SpoolOptions options = SpoolWith(dir, 10);
    const std::string segment = dir.Join("spool/00000000000000000001.seg");
    c.tear(segment);
    const int kept = c.kept;
    Recovery recovery;
    {
      std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
      EXPECT_EQ(recovery.torn_segment, "00000000000000000001.seg");
      EXPECT_EQ(recovery.torn_bytes, c.torn);
      EXPECT_THAT(recovery.damaged, IsEmpty());
      EXPECT_EQ(recovery.records, static_cast<uint64_t>(kept));
      EXPECT_EQ(recovery.bytes, kept * 64);
      EXPECT_EQ(std::filesystem::file_size(segment), static_cast<uintmax_t>(kept * 64));
      std::vector<Record> records = TakeAll(*spool);
      ASSERT_EQ(records.size(), static_cast<size_t>(kept));
      EXPECT_EQ(records.back().payload, Payload(kept));
      // The cut bytes may have been a synced record (damaged), whose position was acknowledged:
      // it is never given again.
      EXPECT_EQ(*test::AppendAndWait(*spool, 7, "new"), 11u);
    }
    OpenSpool(options, &recovery);
    EXPECT_EQ(recovery.torn_segment, "");
    EXPECT_THAT(recovery.damaged, IsEmpty());
    EXPECT_EQ(recovery.records, static_cast<uint64_t>(kept + 1));
  }
}

// The sync task lengthens the newest segment file ahead of its records (on Linux), so that a
// group's sync need not write the file's length too. Zeros after the last record of the newest
// segment are that room (or a crash's, alike): kept and not reported at Open, and the next records
// are written over them.
TEST_F(SpoolTest, ZerosAfterTheLastRecordAreRoomMadeAhead) {
  test::TempDirectory dir;
  const SpoolOptions options = SpoolWith(dir, 10);
  const std::string segment = dir.Join("spool/00000000000000000001.seg");
#ifdef __linux__
  EXPECT_GT(std::filesystem::file_size(segment), 10u * 64) << "no room was made ahead";
#endif
  std::filesystem::resize_file(segment, 10 * 64 + 4096);
  Recovery recovery;
  {
    std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
    EXPECT_EQ(recovery.torn_segment, "");
    EXPECT_THAT(recovery.damaged, IsEmpty());
    EXPECT_EQ(recovery.records, 10u);
    EXPECT_EQ(recovery.bytes, 10 * 64);
    EXPECT_EQ(spool->Bytes(), 10 * 64);
    EXPECT_EQ(std::filesystem::file_size(segment), 10u * 64 + 4096);
    EXPECT_EQ(*test::AppendAndWait(*spool, 7, Payload(11)), 11u);
  }
  std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
  EXPECT_EQ(recovery.torn_segment, "");
  EXPECT_THAT(recovery.damaged, IsEmpty());
  EXPECT_EQ(recovery.records, 11u);
  const std::vector<Record> records = TakeAll(*spool);
  ASSERT_EQ(records.size(), 11u);
  EXPECT_EQ(records.back().payload, Payload(11));
}

// Room made ahead under a larger segment limit (an earlier run's settings) is given back when the
// segment is closed: a closed segment ends with its last record, so no later Open takes the zeros
// for damage.
TEST_F(SpoolTest, ASegmentClosedUnderALowerLimitEndsWithItsLastRecord) {
  {
    std::unique_ptr<Spool> spool = OpenSpool(Options());
    AppendRecords(*spool, 1, 70);  // 4,480 bytes
  }
  SpoolOptions lowered = Options();
  lowered.segment_bytes = 4096;
  {
    std::unique_ptr<Spool> spool = OpenSpool(lowered);
    EXPECT_EQ(*test::AppendAndWait(*spool, 7, Payload(71)), 71u);
  }
  EXPECT_EQ(std::filesystem::file_size(SpoolDir() + "/00000000000000000001.seg"), 70u * 64);
  Recovery recovery;
  std::unique_ptr<Spool> spool = OpenSpool(lowered, &recovery);
  EXPECT_THAT(recovery.damaged, IsEmpty());
  EXPECT_EQ(recovery.torn_segment, "");
  EXPECT_EQ(TakeAll(*spool).size(), 71u);
}

TEST_F(SpoolTest, DamagedRecordIsReportedAndTheRecordsAfterItRead) {
  struct Case {
    std::string name;
    int64_t offset;  // of the byte flipped, in a spool of 20 records of 64 bytes
  };
  const std::vector<Case> cases = {
      {"payload", OffsetOf(8) + kHeader + 10},
      {"magic", OffsetOf(8)},
      {"length", OffsetOf(8) + 4},
      {"position", OffsetOf(8) + 9},
      {"checksum", OffsetOf(8) + 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDirectory dir;
    const SpoolOptions options = SpoolWith(dir, 20);
    FlipByte(dir.Join("spool/00000000000000000001.seg"), c.offset);
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open == 0 ? "first open" : "second open");
      Recovery recovery;
      std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
      EXPECT_EQ(recovery.torn_segment, "");
      ASSERT_EQ(recovery.damaged.size(), 1u);
      EXPECT_EQ(recovery.damaged[0].segment, "00000000000000000001.seg");
      EXPECT_EQ(recovery.damaged[0].offset, OffsetOf(8));
      EXPECT_EQ(recovery.damaged[0].bytes, 64);
      EXPECT_EQ(recovery.records, 19u);
      EXPECT_EQ(spool->Waiting(), 19u);
      EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records),
                  ElementsAre(1, 2, 3, 4, 5, 6, 7));
      std::vector<Record> after = spool->Take(100, 0, absl::ZeroDuration()).records;
      ASSERT_EQ(after.size(), 12u);
      EXPECT_EQ(after.front().position, 9u);
      EXPECT_EQ(after.back().payload, Payload(20));
    }
  }
}

TEST_F(SpoolTest, ARecordDamagedAfterOpenIsSkippedByTakeAndReported) {
  SpoolOptions options = Options();
  std::vector<Recovery::Damage> reported;
  const auto take = [&reported](Spool& spool, size_t max) {
    Taken taken = spool.Take(max, 0, absl::ZeroDuration());
    reported.insert(reported.end(), taken.damaged.begin(), taken.damaged.end());
    return taken.records;
  };
  std::unique_ptr<Spool> spool = OpenSpool(options);
  AppendRecords(*spool, 1, 10);
  EXPECT_THAT(Positions(take(*spool, 2)), ElementsAre(1, 2));
  FlipByte(SpoolDir() + "/00000000000000000001.seg", OffsetOf(5) + 4);
  EXPECT_THAT(Positions(take(*spool, 100)), ElementsAre(3, 4));
  EXPECT_THAT(Positions(take(*spool, 100)), ElementsAre(6, 7, 8, 9, 10));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].segment, "00000000000000000001.seg");
  EXPECT_EQ(reported[0].offset, OffsetOf(5));
  EXPECT_EQ(reported[0].bytes, OffsetOf(6) - OffsetOf(5));
  // Position 5 is lost: done, and no longer waiting.
  EXPECT_EQ(spool->Waiting(), 9u);
  AppendRecords(*spool, 11, 1);
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records), ElementsAre(11));
}

TEST_F(SpoolTest, DamageInAnOlderSegmentIsSkippedAndItsSegmentDeletedWhenDone) {
  SpoolOptions options = Options();
  options.segment_bytes = 4096;
  {
    std::unique_ptr<Spool> spool = OpenSpool(options);
    AppendRecords(*spool, 1, 20, 1000);
  }
  // The last record of the second segment (positions 5..8), to the segment's end.
  FlipByte(SpoolDir() + "/00000000000000000005.seg", 3 * 1024 + 30);
  {
    Recovery recovery;
    std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
    ASSERT_EQ(recovery.damaged.size(), 1u);
    EXPECT_EQ(recovery.damaged[0].segment, "00000000000000000005.seg");
    EXPECT_EQ(recovery.damaged[0].offset, 3 * 1024);
    EXPECT_EQ(recovery.damaged[0].bytes, 1024);
    EXPECT_EQ(recovery.torn_segment, "");
    EXPECT_EQ(recovery.records, 19u);
    EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records),
                ElementsAre(1, 2, 3, 4, 5, 6, 7));
    std::vector<Record> after = spool->Take(100, 0, absl::ZeroDuration()).records;
    ASSERT_EQ(after.size(), 12u);
    EXPECT_EQ(after.front().position, 9u);
    spool->Done(1, 7);
    spool->Done(9, 20);
    EXPECT_THAT(SegmentFiles(SpoolDir()), ElementsAre("00000000000000000017.seg"));
    EXPECT_EQ(spool->Waiting(), 0u);
  }
  Recovery recovery;
  std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
  EXPECT_THAT(recovery.damaged, IsEmpty());
  EXPECT_EQ(*test::AppendAndWait(*spool, 7, "next"), 21u);
}

// A record with a plain CRC-32, which anyone can compute: the old format ("MSR1"), or what an
// agent could hide in the text of a report.
std::string PlainRecord(uint64_t position, std::string_view payload,
                        std::string_view magic = "MSR1") {
  std::string record(kHeader, '\0');
  std::memcpy(record.data(), magic.data(), 4);
  const uint32_t length = static_cast<uint32_t>(payload.size());
  std::memcpy(record.data() + 4, &length, 4);  // little endian, as on every machine we build for
  std::memcpy(record.data() + 8, &position, 8);
  record[16] = 7;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(record.data()), 20);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), payload.size());
  const uint32_t checksum = static_cast<uint32_t>(crc);
  std::memcpy(record.data() + 20, &checksum, 4);
  return record + std::string(payload);
}

// A whole record hidden in a report (with a valid plain checksum, at a position far ahead or at
// the very position Open looks for) is never taken for a record: neither when a tear cuts the
// record that carries it, nor when damage makes Open search past it.
TEST_F(SpoolTest, RecordsHiddenInAPayloadAreNeverHandedOut) {
  constexpr uint64_t kFar = (uint64_t{1} << 63) - 5;
  struct Case {
    std::string name;
    uint64_t fake_position;
    std::string magic;
    bool tear;  // else the carrying record's length is damaged
  };
  const std::vector<Case> cases = {
      {"far ahead, torn", kFar, "MSR1", true},
      {"next expected, torn", 6, "MSR1", true},
      {"next expected with the new magic, torn", 6, "MSR2", true},
      {"far ahead, damaged", kFar, "MSR1", false},
      {"next expected, damaged", 6, "MSR1", false},
      {"next expected with the new magic, damaged", 6, "MSR2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDirectory dir;
    SpoolOptions options;
    options.dir = dir.Join("spool");
    const std::string fake = PlainRecord(c.fake_position, "forged", c.magic);
    const std::string report = "report text " + fake + " more report text";
    {
      std::unique_ptr<Spool> spool = OpenSpool(options);
      AppendRecords(*spool, 1, 5);
      ASSERT_EQ(*test::AppendAndWait(*spool, 7, report), 6u);
      AppendRecords(*spool, 7, 3);
    }
    const std::string segment = dir.Join("spool/00000000000000000001.seg");
    const int64_t carrier = OffsetOf(6);
    if (c.tear) {
      // The hidden record whole, the one carrying it cut short.
      std::filesystem::resize_file(segment, carrier + kHeader + 12 + fake.size() + 3);
    } else {
      FlipByte(segment, carrier + 4);
    }
    Recovery recovery;
    std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
    const std::vector<Record> taken = TakeAll(*spool);
    for (const Record& record : taken) {
      EXPECT_NE(record.payload, "forged");
      EXPECT_NE(record.position, kFar);
    }
    if (c.tear) {
      EXPECT_THAT(Positions(taken), ElementsAre(1, 2, 3, 4, 5));
      EXPECT_EQ(recovery.torn_segment, "00000000000000000001.seg");
      EXPECT_THAT(recovery.damaged, IsEmpty());
    } else {
      EXPECT_THAT(Positions(taken), ElementsAre(1, 2, 3, 4, 5, 7, 8, 9));
      ASSERT_EQ(recovery.damaged.size(), 1u);
      EXPECT_EQ(recovery.damaged[0].offset, carrier);
      EXPECT_EQ(recovery.damaged[0].bytes, kHeader + static_cast<int64_t>(report.size()));
    }
    // Positions go on above every record appended before.
    EXPECT_EQ(*test::AppendAndWait(*spool, 7, "next"), 10u);
  }
}

// In a child process: opens the spool, appends `count` records of Payload(n), and dies without
// closing it.
void AppendAndDie(const SpoolOptions& options, uint64_t count) {
  ASSERT_EQ(RunInChild([&] {
              absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(options, nullptr);
              if (!spool.ok()) return 2;
              for (uint64_t n = 1; n <= count; ++n) {
                if (!test::AppendAndWait(**spool, 7, Payload(n)).ok()) return 3;
              }
              return 0;
            }),
            0);
}

// Damage in the last synced record of the newest segment looks like a torn tail and is cut, but
// its position was acknowledged: it is never given to a new record, whether the spool was closed
// or its process died.
TEST_F(SpoolTest, PositionsOfADamagedTailAreNeverGivenAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a child that starts threads after fork";
#endif
  for (const bool died : {false, true}) {
    SCOPED_TRACE(died ? "died" : "closed");
    test::TempDirectory dir;
    SpoolOptions options;
    options.dir = dir.Join("spool");
    if (died) {
      AppendAndDie(options, 10);
    } else {
      SpoolWith(dir, 10);
    }
    FlipByte(dir.Join("spool/00000000000000000001.seg"), OffsetOf(10) + kHeader + 5);
    for (int open = 0; open < 2; ++open) {
      Recovery recovery;
      std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
      EXPECT_EQ(recovery.records, open == 0 ? 9u : 10u);
      std::vector<Record> taken = TakeAll(*spool);
      ASSERT_FALSE(taken.empty());
      EXPECT_EQ(taken[0].position, 1u);
      EXPECT_EQ(taken.back().payload, open == 0 ? Payload(9) : "new");
      const uint64_t position = *test::AppendAndWait(*spool, 7, "new");
      EXPECT_GT(position, taken.back().position);
      EXPECT_GT(position, 10u);
      if (open == 0 && !died) {
        EXPECT_EQ(position, 11u);
      }
    }
  }
}

TEST_F(SpoolTest, RecordsInTheOldFormatAreStillRead) {
  dir_.Write("spool/identity", "0123456789abcdef0123456789abcdef\n");
  dir_.Write("spool/00000000000000000001.seg",
             PlainRecord(1, "one") + PlainRecord(2, "two") + PlainRecord(3, "three"));
  {
    Recovery recovery;
    std::unique_ptr<Spool> spool = OpenSpool(Options(), &recovery);
    EXPECT_EQ(recovery.records, 3u);
    EXPECT_EQ(recovery.torn_segment, "");
    EXPECT_THAT(recovery.damaged, IsEmpty());
    std::vector<Record> records = TakeAll(*spool);
    ASSERT_THAT(Positions(records), ElementsAre(1, 2, 3));
    EXPECT_EQ(records[2].payload, "three");
    EXPECT_EQ(records[2].kind, 7);
    EXPECT_EQ(*test::AppendAndWait(*spool, 7, "four"), 4u);
  }
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  std::vector<Record> records = TakeAll(*spool);
  ASSERT_THAT(Positions(records), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(records[3].payload, "four");
}

// Appends Payload(n, size) records from `threads` threads, `per_thread` each, and checks what
// comes back: every acknowledged record once, in position order, payload intact; no refused
// one; each refusal UNAVAILABLE and saying the spool is full. Returns the acknowledged count.
}  // namespace
}  // namespace monitor::spool
