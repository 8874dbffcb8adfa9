#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>

#include "spool/spool.h"
#include "spool/testing/spool_fixture.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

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
