#include "spool/spool.h"

#include <unistd.h>

#include "spool/testing/spool_fixture.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST_F(SpoolTest, IdentityIsMadeOnceAndKept) {
  std::string identity;
  {
    std::unique_ptr<Spool> spool = OpenSpool(Options());
    identity = spool->identity();
    EXPECT_EQ(identity.size(), 32u);
    EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(OpenSpool(Options())->identity(), identity);
  test::TempDirectory other;
  SpoolOptions options;
  options.dir = other.Join("spool");
  EXPECT_NE(OpenSpool(options)->identity(), identity);

  // An identity that is not one is never replaced: the database knows the spool by it.
  dir_.Write("spool/identity", "not an identity\n");
  absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(Options(), nullptr);
  EXPECT_TRUE(absl::IsDataLoss(spool.status())) << spool.status();
  EXPECT_EQ(*ReadFile(dir_.Join("spool/identity")), "not an identity\n");
}

// Runs `body` in a child process (fork) and returns its exit code; -1 when it did not exit.
// A second process that opens the folder of a spool in use is refused, and changes nothing in it.
TEST_F(SpoolTest, ASecondProcessCannotOpenAFolderInUse) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a child that starts threads after fork";
#endif
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  AppendRecords(*spool, 1, 3);
  EXPECT_THAT(Positions(spool->Take(2, 0, absl::ZeroDuration()).records), ElementsAre(1, 2));
  const std::map<std::string, std::string> before = FolderContents(SpoolDir());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child's answer is short: it fits the pipe's buffer until the child has ended.
  EXPECT_EQ(RunInChild([&] {
              absl::StatusOr<std::unique_ptr<Spool>> opened = Spool::Open(Options(), nullptr);
              const std::string said =
                  opened.ok() ? std::string("opened") : opened.status().ToString();
              const ssize_t size = static_cast<ssize_t>(said.size());
              return ::write(pipe_fds[1], said.data(), said.size()) == size ? 0 : 1;
            }),
            0);
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) said.append(buffer, n);
  ::close(pipe_fds[0]);
  EXPECT_EQ(said, absl::StrCat("FAILED_PRECONDITION: spool folder ", SpoolDir(),
                               " is in use by process ", ::getpid()));
  EXPECT_EQ(FolderContents(SpoolDir()), before);

  // The spool goes on, and once it is gone the folder opens again.
  AppendRecords(*spool, 4, 1);
  spool.reset();
  EXPECT_NE(OpenSpool(Options()), nullptr);
}

TEST_F(SpoolTest, SegmentsWithoutTheirIdentityAreDataLoss) {
  SpoolWith(dir_, 3);
  std::filesystem::remove(SpoolDir() + "/identity");
  const std::vector<std::string> segments = SegmentFiles(SpoolDir());
  const std::string content = *ReadFile(SpoolDir() + "/" + segments.at(0));
  absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(Options(), nullptr);
  EXPECT_TRUE(absl::IsDataLoss(spool.status())) << spool.status();
  EXPECT_THAT(std::string(spool.status().message()), HasSubstr(SpoolDir()));
  // No new identity, and the records are left as they are.
  EXPECT_FALSE(std::filesystem::exists(SpoolDir() + "/identity"));
  EXPECT_EQ(SegmentFiles(SpoolDir()), segments);
  EXPECT_EQ(*ReadFile(SpoolDir() + "/" + segments.at(0)), content);
}

TEST_F(SpoolTest, OpenFailsWhenTheFolderIsAFile) {
  SpoolOptions options;
  options.dir = dir_.Write("file", "x");
  absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(options, nullptr);
  EXPECT_FALSE(spool.ok());
}

TEST_F(SpoolTest, AppendsFromManyThreadsComeBackInOrderEachOnce) {
  SpoolOptions options = Options();
  options.segment_bytes = 64 * 1024;
  std::unique_ptr<Spool> spool = OpenSpool(options);
  constexpr int kThreads = 16;
  constexpr int kPerThread = 200;
  absl::Mutex mu;
  std::map<uint64_t, std::string> appended;  // guarded by mu
  std::vector<Record> taken;                 // guarded by mu
  std::vector<std::vector<uint64_t>> takes;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string payload = Payload(t * kPerThread + i, 20 + (i * 37) % 900);
        absl::StatusOr<uint64_t> position =
            test::AppendAndWait(*spool, static_cast<uint8_t>(t), payload);
        ASSERT_TRUE(position.ok()) << position.status();
        absl::MutexLock lock(&mu);
        EXPECT_TRUE(appended.emplace(*position, payload).second);
      }
    });
  }
  // Two takers beside the appenders, until every record is taken.
  std::vector<std::thread> takers;
  for (int t = 0; t < 2; ++t) {
    takers.emplace_back([&] {
      while (true) {
        {
          absl::MutexLock lock(&mu);
          if (taken.size() == kThreads * kPerThread) return;
        }
        std::vector<Record> records = spool->Take(50, 0, absl::Milliseconds(10)).records;
        absl::MutexLock lock(&mu);
        takes.push_back(Positions(records));
        for (Record& record : records) taken.push_back(std::move(record));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::thread& thread : takers) thread.join();

  ASSERT_EQ(appended.size(), kThreads * kPerThread);
  EXPECT_EQ(appended.begin()->first, 1u);
  EXPECT_EQ(appended.rbegin()->first, kThreads * kPerThread);
  // Each Take is a run of consecutive positions; together they hold every position once.
  for (const std::vector<uint64_t>& positions : takes) {
    for (size_t i = 1; i < positions.size(); ++i) ASSERT_EQ(positions[i], positions[0] + i);
  }
  std::sort(taken.begin(), taken.end(),
            [](const Record& a, const Record& b) { return a.position < b.position; });
  ASSERT_EQ(taken.size(), appended.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    ASSERT_EQ(taken[i].position, i + 1);
    ASSERT_EQ(taken[i].payload, appended.at(i + 1));
  }
  EXPECT_EQ(spool->Waiting(), kThreads * kPerThread);
  spool->Done(1, kThreads * kPerThread);
  EXPECT_EQ(spool->Waiting(), 0u);
  EXPECT_THAT(spool->Take(10, 0, absl::ZeroDuration()).records, IsEmpty());
}

TEST_F(SpoolTest, AppendThenAnswersEachRecordOnceAfterItsSync) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // A large group's answers come from the sync task and from the appending threads in
  // HelpAnswer, in no set order, each record's once all the same.
  {
    SpoolOptions options = Options();
    absl::Mutex mu;
    std::vector<uint64_t> answered;            // positions, in the order of the answers
    std::map<uint64_t, std::string> payloads;  // guarded by mu
    std::atomic<int> helped{0};                // answers given inside HelpAnswer
    std::atomic<int> given{0};                 // answers given
    {
      std::unique_ptr<Spool> spool = OpenSpool(options);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          thread_local bool in_help = false;
          for (int i = 0; i < kPerThread; ++i) {
            std::string payload = Payload(t * kPerThread + i, 20 + (i * 37) % 500);
            const std::thread::id caller = std::this_thread::get_id();
            spool->AppendThen(1, payload, [&, payload, caller](absl::StatusOr<uint64_t> position) {
              ASSERT_TRUE(position.ok()) << position.status();
              // The spool's sync task answers, or a thread lending its time in HelpAnswer; never
              // AppendThen itself on its caller's thread.
              if (in_help) helped.fetch_add(1);
              if (!in_help) {
                EXPECT_NE(std::this_thread::get_id(), caller);
              }
              given.fetch_add(1);
              absl::MutexLock lock(&mu);
              answered.push_back(*position);
              EXPECT_TRUE(payloads.emplace(*position, payload).second);
            });
            in_help = true;
            spool->HelpAnswer();
            in_help = false;
          }
          // Lends its time until every record is answered, as a gRPC thread would between calls.
          const absl::Time deadline = absl::Now() + absl::Seconds(30);
          while (given.load() < kThreads * kPerThread && absl::Now() < deadline) {
            in_help = true;
            spool->HelpAnswer();
            in_help = false;
            std::this_thread::yield();
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      // Destroyed at once: what was queued is still written and answered.
    }
    absl::MutexLock lock(&mu);
    ASSERT_EQ(answered.size(), kThreads * kPerThread);

    // Every answered record is on disk at the next open, at its position.
    std::unique_ptr<Spool> reopened = OpenSpool(options);
    const std::vector<Record> records = TakeAll(*reopened);
    ASSERT_EQ(records.size(), payloads.size());
    for (const Record& record : records) EXPECT_EQ(record.payload, payloads.at(record.position));
  }
}

TEST_F(SpoolTest, AppendThenRefusesAtOnceOnTheCallersThread) {
  SpoolOptions options = Options();
  options.max_bytes = 4096;
  std::unique_ptr<Spool> spool = OpenSpool(options);
  bool answered = false;
  spool->AppendThen(1, Payload(0, 8000), [&](absl::StatusOr<uint64_t> position) {
    EXPECT_TRUE(absl::IsUnavailable(position.status()));
    EXPECT_THAT(std::string(position.status().message()), HasSubstr("max-bytes 4096"));
    answered = true;
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(*test::AppendAndWait(*spool, 1, "fits"), 1u);
}

TEST_F(SpoolTest, TakeWaitsForAnAppendAndCloseWakesIt) {
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  std::thread appender([&] { ASSERT_TRUE(test::AppendAndWait(*spool, 1, "late").ok()); });
  std::vector<Record> records = spool->Take(10, 0, absl::Seconds(60)).records;
  appender.join();
  ASSERT_THAT(Positions(records), ElementsAre(1u));
  EXPECT_EQ(records[0].kind, 1);
  EXPECT_EQ(records[0].payload, "late");

  std::thread closer([&] { spool->Close(); });
  EXPECT_THAT(spool->Take(10, 0, absl::Seconds(60)).records, IsEmpty());
  closer.join();
  // Appends go on after Close.
  EXPECT_EQ(*test::AppendAndWait(*spool, 1, "after close"), 2u);
}

TEST_F(SpoolTest, AGatheringTakeWaitsForAWholeTakeOrItsOwnWait) {
  SpoolOptions options = Options();
  options.gather = absl::Hours(1);
  std::unique_ptr<Spool> spool = OpenSpool(options);
  AppendRecords(*spool, 1, 1);
  // Gathering, the Take ends only once a whole Take is there: the appends that come meanwhile
  // join the first record.
  std::vector<Record> gathered;
  std::thread taker([&] { gathered = spool->Take(5, 0, absl::Hours(1)).records; });
  AppendRecords(*spool, 2, 6);
  taker.join();
  EXPECT_THAT(Positions(gathered), ElementsAre(1u, 2u, 3u, 4u, 5u));
  // Fewer than a whole Take are handed out once the Take's own wait is over.
  EXPECT_THAT(Positions(spool->Take(5, 0, absl::Milliseconds(50)).records), ElementsAre(6u, 7u));
  // A payload bound makes a Take whole too.
  AppendRecords(*spool, 8, 2);
  EXPECT_THAT(Positions(spool->Take(5, 80, absl::Hours(1)).records), ElementsAre(8u, 9u));
  // Close ends a gathering Take; records found at Open are handed out without gathering.
  AppendRecords(*spool, 10, 1);
  std::thread closer([&] { spool->Close(); });
  EXPECT_THAT(spool->Take(5, 0, absl::Hours(1)).records, IsEmpty());
  closer.join();
  spool.reset();
  spool = OpenSpool(options);
  EXPECT_THAT(Positions(spool->Take(5, 0, absl::Hours(1)).records),
              ElementsAre(1u, 2u, 3u, 4u, 5u));
  EXPECT_THAT(Positions(spool->Take(5, 0, absl::Hours(1)).records),
              ElementsAre(6u, 7u, 8u, 9u, 10u));
}

TEST_F(SpoolTest, ReopenHandsOutWhatIsNotDoneAndPositionsContinue) {
  {
    std::unique_ptr<Spool> spool = OpenSpool(Options());
    AppendRecords(*spool, 1, 10);
    EXPECT_THAT(Positions(spool->Take(4, 0, absl::ZeroDuration()).records),
                ElementsAre(1, 2, 3, 4));
    spool->Done(1, 4);
  }
  {
    Recovery recovery;
    std::unique_ptr<Spool> spool = OpenSpool(Options(), &recovery);
    EXPECT_EQ(recovery.records, 10u);
    EXPECT_THAT(recovery.damaged, IsEmpty());
    EXPECT_EQ(recovery.torn_segment, "");
    // What the database says is committed, as at start.
    spool->Done(1, 4);
    EXPECT_EQ(spool->Waiting(), 6u);
    std::vector<Record> records = TakeAll(*spool);
    EXPECT_THAT(Positions(records), ElementsAre(5, 6, 7, 8, 9, 10));
    EXPECT_EQ(records[0].payload, Payload(5));
    EXPECT_EQ(*test::AppendAndWait(*spool, 7, "next"), 11u);
  }
}

TEST_F(SpoolTest, DoneDeletesFinishedSegments) {
  SpoolOptions options = Options();
  options.segment_bytes = 4096;
  std::unique_ptr<Spool> spool = OpenSpool(options);
  // Records of 1024 bytes: four fill a segment of 4096 bytes, and the fifth begins the next.
  AppendRecords(*spool, 1, 40, 1000);
  const std::vector<std::string> before = SegmentFiles(SpoolDir());
  ASSERT_EQ(before.size(), 10u);
  EXPECT_EQ(before[0], "00000000000000000001.seg");
  EXPECT_EQ(before[1], "00000000000000000005.seg");
  EXPECT_EQ(spool->Bytes(), 40 * 1024);
  EXPECT_EQ(spool->OldestHeld(), 1u);
  TakeAll(*spool);

  // Out of order, and with ranges that were never handed out or are done already.
  spool->Done(5, 8);
  EXPECT_EQ(SegmentFiles(SpoolDir()).size(), 9u);
  EXPECT_EQ(spool->OldestHeld(), 1u);
  spool->Done(2, 4);
  EXPECT_EQ(spool->OldestHeld(), 1u);
  spool->Done(1, 6);
  EXPECT_EQ(spool->OldestHeld(), 9u);
  EXPECT_EQ(spool->Bytes(), 32 * 1024);
  spool->Done(0, 1000);
  EXPECT_THAT(SegmentFiles(SpoolDir()), ElementsAre("00000000000000000037.seg"));
  EXPECT_EQ(spool->OldestHeld(), 37u);
  EXPECT_EQ(spool->Bytes(), 4 * 1024);
  EXPECT_EQ(spool->Waiting(), 0u);

  // Every record is done and deleted but the newest segment's: positions go on after a restart.
  spool.reset();
  spool = OpenSpool(options);
  spool->Done(1, 40);
  EXPECT_THAT(TakeAll(*spool), IsEmpty());
  EXPECT_EQ(*test::AppendAndWait(*spool, 7, "next"), 41u);
}

TEST_F(SpoolTest, ReturnHandsRecordsOutAgainFirst) {
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  AppendRecords(*spool, 1, 12);
  EXPECT_THAT(Positions(spool->Take(5, 0, absl::ZeroDuration()).records),
              ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(Positions(spool->Take(3, 0, absl::ZeroDuration()).records), ElementsAre(6, 7, 8));
  spool->Return(1, 5);
  // The given-back run alone: 6..8 are still out, so 9 may not join it.
  std::vector<Record> again = spool->Take(100, 0, absl::ZeroDuration()).records;
  EXPECT_THAT(Positions(again), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(again[2].payload, Payload(3));
  spool->Return(7, 8);
  spool->Done(7, 7);
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records), ElementsAre(8));
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records),
              ElementsAre(9, 10, 11, 12));
  EXPECT_THAT(spool->Take(100, 0, absl::ZeroDuration()).records, IsEmpty());
  EXPECT_EQ(spool->Waiting(), 11u);
}

TEST_F(SpoolTest, TakeNeverSpansADonePosition) {
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  AppendRecords(*spool, 1, 12);
  // As at start, from the database: ranges committed before.
  spool->Done(1, 2);
  spool->Done(5, 6);
  spool->Done(9, 9);
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records), ElementsAre(3, 4));
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records), ElementsAre(7, 8));
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records),
              ElementsAre(10, 11, 12));
  EXPECT_EQ(spool->Waiting(), 7u);
}

TEST_F(SpoolTest, TakeIsBoundedByPayloadBytesAndALargeRecordGoesAlone) {
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  AppendRecords(*spool, 1, 2);
  ASSERT_EQ(*test::AppendAndWait(*spool, 7, Payload(3, 1000)), 3u);
  AppendRecords(*spool, 4, 3);
  // Payloads of 40 bytes, the third of 1000.
  EXPECT_THAT(Positions(spool->Take(100, 100, absl::ZeroDuration()).records), ElementsAre(1, 2));
  EXPECT_THAT(Positions(spool->Take(100, 100, absl::ZeroDuration()).records), ElementsAre(3));
  EXPECT_THAT(Positions(spool->Take(100, 100, absl::ZeroDuration()).records), ElementsAre(4, 5));
  EXPECT_THAT(Positions(spool->Take(100, 0, absl::ZeroDuration()).records), ElementsAre(6));
  // Records given back are bounded alike.
  spool->Return(1, 3);
  EXPECT_THAT(Positions(spool->Take(100, 79, absl::ZeroDuration()).records), ElementsAre(1));
  EXPECT_THAT(Positions(spool->Take(100, 80, absl::ZeroDuration()).records), ElementsAre(2));
  EXPECT_THAT(Positions(spool->Take(100, 80, absl::ZeroDuration()).records), ElementsAre(3));
}

std::vector<uint32_t> Interrupted(const std::vector<Record>& records) {
  std::vector<uint32_t> counts;
  for (const Record& record : records) counts.push_back(record.interrupted);
  return counts;
}

// A record handed out when its process ends counts that end, whether the process dies (a child
// that exits at once) or stops (the spool destroyed); at 2 the record is handed out alone.
TEST_F(SpoolTest, RecordsHandedOutWhenTheirProcessEndsCountIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a child that starts threads after fork";
#endif
  {
    std::unique_ptr<Spool> spool = OpenSpool(Options());
    AppendRecords(*spool, 1, 6);
  }
  ASSERT_EQ(RunInChild([this] {
              absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(Options(), nullptr);
              if (!spool.ok()) return 2;
              // Dies holding 1..3 (the child exits without running the destructor).
              return (*spool)->Take(3, 0, absl::ZeroDuration()).records.size() == 3 ? 0 : 3;
            }),
            0);
  {
    std::unique_ptr<Spool> spool = OpenSpool(Options());
    std::vector<Record> records = spool->Take(5, 0, absl::ZeroDuration()).records;
    EXPECT_THAT(Positions(records), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_THAT(Interrupted(records), ElementsAre(1, 1, 1, 0, 0));
    // Given back: not interrupted.
    spool->Return(5, 5);
  }
  {
    std::unique_ptr<Spool> spool = OpenSpool(Options());
    for (uint64_t position = 1; position <= 3; ++position) {
      std::vector<Record> alone = spool->Take(100, 0, absl::ZeroDuration()).records;
      EXPECT_THAT(Positions(alone), ElementsAre(position));
      EXPECT_THAT(Interrupted(alone), ElementsAre(2));
    }
    std::vector<Record> records = spool->Take(100, 0, absl::ZeroDuration()).records;
    EXPECT_THAT(Positions(records), ElementsAre(4, 5, 6));
    EXPECT_THAT(Interrupted(records), ElementsAre(1, 0, 0));
    spool->Done(1, 6);
    AppendRecords(*spool, 7, 1);
  }
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  spool->Done(1, 6);
  std::vector<Record> records = spool->Take(100, 0, absl::ZeroDuration()).records;
  EXPECT_THAT(Positions(records), ElementsAre(7));
  EXPECT_THAT(Interrupted(records), ElementsAre(0));
}

}  // namespace
}  // namespace monitor::spool
