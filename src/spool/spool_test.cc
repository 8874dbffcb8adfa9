#include "spool/spool.h"

#include <malloc.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "common/file.h"
#include "common/testing/temp_directory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spool/spool_file.h"
#include "spool/testing/append.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t kHeader = 24;

std::unique_ptr<Spool> OpenSpool(const SpoolOptions& options, Recovery* recovery = nullptr) {
  absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(options, recovery);
  EXPECT_TRUE(spool.ok()) << spool.status();
  return spool.ok() ? std::move(*spool) : nullptr;
}

std::vector<uint64_t> Positions(const std::vector<Record>& records) {
  std::vector<uint64_t> positions;
  for (const Record& record : records) positions.push_back(record.position);
  return positions;
}

// Takes every record there is, one Take of up to `max` at a time, until none comes.
std::vector<Record> TakeAll(Spool& spool, size_t max = 1000) {
  std::vector<Record> all;
  while (true) {
    std::vector<Record> records = spool.Take(max, 0, absl::ZeroDuration()).records;
    if (records.empty()) return all;
    for (Record& record : records) all.push_back(std::move(record));
  }
}

std::vector<std::string> SegmentFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".seg")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Payload(uint64_t n, size_t size = 40) {
  std::string payload = absl::StrCat("record ", n, " ");
  payload.resize(std::max(size, payload.size()), static_cast<char>('a' + n % 26));
  return payload;
}

class SpoolTest : public ::testing::Test {
 protected:
  SpoolOptions Options() const {
    SpoolOptions options;
    options.dir = dir_.Join("spool");
    return options;
  }
  std::string SpoolDir() const { return dir_.Join("spool"); }

  // Appends `count` records of Payload(n, size), n counting from `from`; expects each to be
  // stored at position n.
  static void AppendRecords(Spool& spool, uint64_t from, uint64_t count, size_t size = 40) {
    for (uint64_t n = from; n < from + count; ++n) {
      absl::StatusOr<uint64_t> position = test::AppendAndWait(spool, 7, Payload(n, size));
      ASSERT_TRUE(position.ok()) << position.status();
      ASSERT_EQ(*position, n);
    }
  }

  // A spool in `dir` that holds `count` records of Payload(n) (64 bytes each, header included).
  static SpoolOptions SpoolWith(const test::TempDirectory& dir, uint64_t count) {
    SpoolOptions options;
    options.dir = dir.Join("spool");
    std::unique_ptr<Spool> spool = OpenSpool(options);
    AppendRecords(*spool, 1, count);
    return options;
  }

  test::TempDirectory dir_;
};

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
int RunInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every file in `dir`: name -> content.
std::map<std::string, std::string> FolderContents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    contents.emplace(entry.path().filename().string(), *ReadFile(entry.path().string()));
  }
  return contents;
}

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
int64_t OffsetOf(uint64_t position, size_t payload = 40) {
  return static_cast<int64_t>((position - 1) * (kHeader + payload));
}

void FlipByte(const std::string& path, int64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(offset);
  char c = 0;
  file.read(&c, 1);
  c = static_cast<char>(c ^ 0x5A);
  file.seekp(offset);
  file.write(&c, 1);
}

// Writes `bytes` at `offset` of the file at `path`, as a write the process did not finish.
void WriteAt(const std::string& path, int64_t offset, std::string_view bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(offset);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes of a spool's segment files together, room made ahead included.
uintmax_t SegmentFileBytes(const std::string& dir) {
  uintmax_t bytes = 0;
  for (const std::string& name : SegmentFiles(dir))
    bytes += std::filesystem::file_size(dir + "/" + name);
  return bytes;
}

// A segment file whose reads fail while `failing` is set.
class FailingReads final : public SpoolFile {
 public:
  FailingReads(std::shared_ptr<SpoolFile> file, const std::atomic<bool>& failing)
      : file_(std::move(file)), failing_(failing) {}
  absl::StatusOr<size_t> ReadAt(int64_t offset, char* buffer, size_t size) override {
    if (failing_) return absl::UnavailableError("read segment: Input/output error");
    return file_->ReadAt(offset, buffer, size);
  }
  absl::Status WriteAt(int64_t offset, std::string_view data, size_t& written) override {
    return file_->WriteAt(offset, data, written);
  }
  absl::Status Sync() override { return file_->Sync(); }
  absl::Status Truncate(int64_t size) override { return file_->Truncate(size); }
  absl::StatusOr<int64_t> Size() override { return file_->Size(); }
  absl::StatusOr<absl::Time> ModifiedTime() override { return file_->ModifiedTime(); }

 private:
  const std::shared_ptr<SpoolFile> file_;
  const std::atomic<bool>& failing_;
};

// While reading fails, a Take waits out its wait before it returns empty, so that a reader
// calling Take in a loop does not spin on the error; the failure is reported once, and so is
// reading again.
TEST_F(SpoolTest, AFailingReadIsReportedOnceAndEachTakeWaitsItOut) {
  std::atomic<bool> failing{false};
  absl::Mutex mu;
  std::vector<absl::Status> reported;
  SpoolOptions options = Options();
  options.wrap_file = [&](std::shared_ptr<SpoolFile> file) -> std::shared_ptr<SpoolFile> {
    return std::make_shared<FailingReads>(std::move(file), failing);
  };
  std::unique_ptr<Spool> spool = OpenSpool(options);
  const auto take = [&](absl::Duration wait) {
    Taken taken = spool->Take(10, 0, wait);
    absl::MutexLock lock(&mu);
    if (taken.read.has_value()) reported.push_back(*taken.read);
    return taken.records;
  };
  AppendRecords(*spool, 1, 3);
  failing = true;
  for (int i = 0; i < 3; ++i) {
    const absl::Time start = absl::Now();
    EXPECT_THAT(take(absl::Milliseconds(100)), IsEmpty());
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(100));
  }
  failing = false;
  EXPECT_THAT(Positions(take(absl::Seconds(5))), ElementsAre(1, 2, 3));
  absl::MutexLock lock(&mu);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(absl::IsUnavailable(reported[0])) << reported[0];
  EXPECT_THAT(std::string(reported[0].message()), HasSubstr("Input/output error"));
  EXPECT_TRUE(reported[1].ok()) << reported[1];
}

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
uint64_t AppendUntilFullAndCheck(Spool& spool, int threads, int per_thread, size_t size) {
  absl::Mutex mu;
  std::map<uint64_t, std::string> acknowledged;  // guarded by mu
  int refused = 0;                               // guarded by mu
  std::vector<std::thread> appenders;
  for (int t = 0; t < threads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string payload = Payload(t * per_thread + i, size);
        absl::StatusOr<uint64_t> position = test::AppendAndWait(spool, 1, payload);
        absl::MutexLock lock(&mu);
        if (position.ok()) {
          EXPECT_TRUE(acknowledged.emplace(*position, payload).second);
        } else {
          ++refused;
          EXPECT_TRUE(absl::IsUnavailable(position.status())) << position.status();
          EXPECT_THAT(std::string(position.status().message()), StartsWith("spool full: "));
        }
      }
    });
  }
  for (std::thread& thread : appenders) thread.join();
  EXPECT_GT(refused, 0);
  std::vector<Record> taken = TakeAll(spool);
  EXPECT_EQ(taken.size(), acknowledged.size());
  for (const Record& record : taken) {
    auto it = acknowledged.find(record.position);
    if (it == acknowledged.end()) {
      ADD_FAILURE() << "record " << record.position << " was never acknowledged";
      continue;
    }
    EXPECT_EQ(record.payload, it->second);
    acknowledged.erase(it);
  }
  EXPECT_THAT(acknowledged, IsEmpty());
  return taken.size();
}

TEST_F(SpoolTest, AppendsPastMaxBytesAreRefusedUntilDoneFreesASegment) {
  SpoolOptions options = Options();
  options.max_bytes = 16 * 1024;
  options.segment_bytes = 4096;
  std::unique_ptr<Spool> spool = OpenSpool(options);
  // Records of 1024 bytes: 16 fit.
  ASSERT_EQ(AppendUntilFullAndCheck(*spool, 8, 4, 1000), 16u);
  EXPECT_EQ(spool->Bytes(), 16 * 1024);
  absl::StatusOr<uint64_t> refused = test::AppendAndWait(*spool, 1, Payload(0, 1000));
  EXPECT_TRUE(absl::IsUnavailable(refused.status()));
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr("max-bytes 16384"));

  // Batches of up to 8 records may pass a segment's 4096 bytes: the first segment holds 4 to 11
  // records, and at least 5 are in later ones.
  spool->Done(1, 11);
  EXPECT_LE(spool->Bytes(), 12 * 1024);
  EXPECT_EQ(*test::AppendAndWait(*spool, 1, Payload(17, 1000)), 17u);
  EXPECT_THAT(Positions(TakeAll(*spool)), ElementsAre(17));
}

TEST_F(SpoolTest, RoomMadeAheadCountsWithinMaxBytes) {
  SpoolOptions options = Options();
  options.max_bytes = 16 * 1024;
  options.segment_bytes = 4096;
  std::unique_ptr<Spool> spool = OpenSpool(options);
  // Records of 1,524 bytes: three close a segment (4,572 bytes, past its limit), so that room up
  // to the limit in the fourth would take the files past max_bytes.
  AppendRecords(*spool, 1, 10, 1500);
  EXPECT_EQ(spool->Bytes(), 10 * 1524);
  EXPECT_LE(SegmentFileBytes(SpoolDir()), 16u * 1024);
}

// A limit on the size of the files this process writes (RLIMIT_FSIZE): a write past it fails
// with EFBIG, a failure of the storage that is not a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Past the limit the system also sends SIGXFSZ, which would end the process.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }
  void Set(rlim_t bytes) {
    struct rlimit limit = saved_;
    limit.rlim_cur = std::min(bytes, saved_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  struct rlimit saved_;
  sighandler_t saved_handler_;
};

TEST_F(SpoolTest, AFailedWriteFailsItsAppendsAndLaterAppendsWork) {
  std::unique_ptr<Spool> spool = OpenSpool(Options());
  AppendRecords(*spool, 1, 10);
  {
    // Room for 2 more records of 64 bytes, and part of a third.
    FileSizeLimit limit(12 * 64 + 30);
    AppendRecords(*spool, 11, 2);
    for (int i = 0; i < 3; ++i) {
      absl::StatusOr<uint64_t> refused = test::AppendAndWait(*spool, 7, Payload(13));
      EXPECT_TRUE(absl::IsUnavailable(refused.status())) << refused.status();
      EXPECT_THAT(std::string(refused.status().message()), StartsWith("spool write failed: "));
    }
    // The part written was cut again.
    EXPECT_EQ(std::filesystem::file_size(SpoolDir() + "/00000000000000000001.seg"), 12u * 64);
    limit.Lift();
    AppendRecords(*spool, 13, 2);
  }
  std::vector<Record> records = TakeAll(*spool);
  ASSERT_EQ(records.size(), 14u);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].payload, Payload(i + 1));
  Recovery recovery;
  spool.reset();
  OpenSpool(Options(), &recovery);
  EXPECT_EQ(recovery.torn_segment, "");
  EXPECT_EQ(recovery.records, 14u);
}

// A tmpfs of 1 MiB mounted for the test's life; needs the right to mount (root).
class SmallDisk {
 public:
  explicit SmallDisk(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  const std::string path_;
  bool mounted_ = false;
};

TEST_F(SpoolTest, AFullDiskRefusesAppendsAndNothingHalfWrittenIsHandedOut) {
  SmallDisk disk(dir_.Join("disk"));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  SpoolOptions options;
  options.dir = dir_.Join("disk/spool");
  options.segment_bytes = 256 * 1024;
  uint64_t stored = 0;
  {
    std::unique_ptr<Spool> spool = OpenSpool(options);
    // Records of about 10 KB from 8 threads: batches pass the disk's end part way.
    stored = AppendUntilFullAndCheck(*spool, 8, 20, 10000);
    ASSERT_GT(stored, 10u);
    EXPECT_LT(spool->Bytes(), 1024 * 1024);
    // Done frees the closed segments: appends work again.
    spool->Done(1, stored);
    EXPECT_EQ(*test::AppendAndWait(*spool, 1, Payload(0, 10000)), stored + 1);
  }
  Recovery recovery;
  std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
  EXPECT_EQ(recovery.torn_segment, "");
  EXPECT_THAT(recovery.damaged, IsEmpty());
  spool->Done(1, stored);
  EXPECT_THAT(Positions(TakeAll(*spool)), ElementsAre(stored + 1));
}

// In a child process: appends from 8 threads until killed, and writes each acknowledged append
// to `fd` as its position (8 bytes), its payload's length (4 bytes) and its payload.
[[noreturn]] void AppendUntilKilled(const SpoolOptions& options, int fd, int round) {
  absl::StatusOr<std::unique_ptr<Spool>> spool = Spool::Open(options, nullptr);
  if (!spool.ok()) ::_exit(2);
  absl::Mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0;; ++i) {
        const std::string payload = Payload(round * 1000000 + t * 100000 + i, 20 + i % 300);
        absl::StatusOr<uint64_t> position = test::AppendAndWait(**spool, 1, payload);
        if (!position.ok()) ::_exit(3);
        std::string message(12, '\0');
        std::memcpy(message.data(), &*position, 8);
        const uint32_t size = static_cast<uint32_t>(payload.size());
        std::memcpy(message.data() + 8, &size, 4);
        message += payload;
        absl::MutexLock lock(&mu);
        for (size_t done = 0; done < message.size();) {
          const ssize_t n = ::write(fd, message.data() + done, message.size() - done);
          if (n <= 0) ::_exit(4);
          done += static_cast<size_t>(n);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::_exit(0);
}

// What a killed child said it had acknowledged: position -> payload. A message the kill cut
// short is no acknowledgement.
std::map<uint64_t, std::string> ParseAcknowledged(std::string_view messages) {
  std::map<uint64_t, std::string> acknowledged;
  while (messages.size() >= 12) {
    uint64_t position = 0;
    uint32_t size = 0;
    std::memcpy(&position, messages.data(), 8);
    std::memcpy(&size, messages.data() + 8, 4);
    if (messages.size() < 12 + size) break;
    acknowledged.emplace(position, std::string(messages.substr(12, size)));
    messages.remove_prefix(12 + size);
  }
  return acknowledged;
}

// kill -9 at random moments while appends run: every acknowledged record is there after the
// restart, intact, positions go on without reuse, and no restart finds damage.
TEST_F(SpoolTest, AcknowledgedRecordsSurviveKillAtRandomMoments) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a child that starts threads after fork";
#endif
  SpoolOptions options = Options();
  options.segment_bytes = 64 * 1024;
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  uint64_t done_through = 0;  // what the rounds before checked, and marked done as at start
  uint64_t records = 0;
  int torn = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(absl::StrCat("round ", round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      AppendUntilKilled(options, pipe_fds[1], round);
    }
    ::close(pipe_fds[1]);
    std::string messages;
    std::thread reader([&] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) messages.append(buffer, n);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    reader.join();
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
    const std::map<uint64_t, std::string> acknowledged = ParseAcknowledged(messages);

    Recovery recovery;
    std::unique_ptr<Spool> spool = OpenSpool(options, &recovery);
    EXPECT_THAT(recovery.damaged, IsEmpty());
    if (!recovery.torn_segment.empty()) ++torn;
    spool->Done(1, done_through);
    const std::vector<Record> taken = TakeAll(*spool);
    // In order, above every position before (a restart skips to the reservation).
    for (size_t i = 0; i < taken.size(); ++i) {
      ASSERT_GT(taken[i].position, i == 0 ? done_through : taken[i - 1].position);
    }
    std::map<uint64_t, std::string> found;
    for (const Record& record : taken) found.emplace(record.position, record.payload);
    for (const auto& [position, payload] : acknowledged) {
      ASSERT_GT(position, done_through) << "a position was given again";
      auto it = found.find(position);
      ASSERT_NE(it, found.end()) << "acknowledged record " << position << " is missing";
      ASSERT_EQ(it->second, payload);
    }
    records += taken.size();
    if (!taken.empty()) {
      done_through = taken.back().position;
      spool->Done(1, done_through);
    }
  }
  EXPECT_GT(done_through, 0u);
  std::cout << "kill rounds: 12, records: " << records << ", torn tails cut: " << torn << "\n";
}

}  // namespace
}  // namespace monitor::spool
