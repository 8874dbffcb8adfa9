/*
 * Checks how appends are gathered into groups and how written groups are answered. The AppendQueue
 * tests run Queue, TakeGroup and Written in turn on one thread and follow the positions and byte
 * counts from step to step. The GroupAnswers tests build their groups by hand, and each callback
 * records what it was given. Nothing is written to disk: a write's outcome is just the flag or
 * status passed in.
 */
#include "spool/group_commit.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spool/record_format.h"

namespace monitor::spool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<Pending> PendingOf(std::string payload, Appended done = nullptr) {
  auto pending = std::make_unique<Pending>();
  pending->kind = 1;
  pending->payload = std::move(payload);
  // Calling an empty std::function throws, so a pending without a callback of its own gets one
  // that does nothing.
  pending->done = done ? std::move(done) : [](absl::StatusOr<uint64_t>) {};
  return pending;
}

TEST(AppendQueueTest, AppendsQueuedTogetherAreOneGroupAtConsecutivePositions) {
  AppendQueue queue(/*next_position=*/11, /*max_bytes=*/1 << 20);
  for (const char* payload : {"a", "bb", "ccc"}) {
    std::unique_ptr<Pending> pending = PendingOf(payload);
    ASSERT_TRUE(queue.Queue(pending, 0).ok());
    EXPECT_EQ(pending, nullptr);  // taken
  }
  AppendQueue::Group group = queue.TakeGroup();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(group.first, 11u);
  ASSERT_EQ(group.pending.size(), 3u);
  EXPECT_EQ(group.pending[2]->payload, "ccc");
  // Three headers and 1 + 2 + 3 payload bytes: a group counts encoded sizes.
  EXPECT_EQ(group.bytes, static_cast<int64_t>(3 * kRecordHeaderSize + 6));
  // A failed group's positions go to the next group; a written one's do not.
  queue.Written(group, /*ok=*/false);
  // The failed write set the next position back from 14 to 11, so this single record takes 11 and
  // leaves 12 for the one after.
  std::unique_ptr<Pending> next = PendingOf("d");
  ASSERT_TRUE(queue.Queue(next, 0).ok());
  AppendQueue::Group again = queue.TakeGroup();
  EXPECT_EQ(again.first, 11u);
  queue.Written(again, /*ok=*/true);
  next = PendingOf("e");
  ASSERT_TRUE(queue.Queue(next, 0).ok());
  EXPECT_EQ(queue.TakeGroup().first, 12u);
}

TEST(AppendQueueTest, AnAppendThatWouldPassMaxBytesWithWhatIsQueuedIsRefused) {
  const int64_t record = static_cast<int64_t>(kRecordHeaderSize + 100);
  AppendQueue queue(1, /*max_bytes=*/3 * record);
  std::unique_ptr<Pending> first = PendingOf(std::string(100, 'x'));
  ASSERT_TRUE(queue.Queue(first, /*held=*/record).ok());
  std::unique_ptr<Pending> second = PendingOf(std::string(100, 'x'));
  ASSERT_TRUE(queue.Queue(second, record).ok());
  std::unique_ptr<Pending> third = PendingOf(std::string(100, 'x'));
  // One record held, two queued and this one make four, over the limit of three; the second made
  // exactly three, which still fits.
  const absl::Status refused = queue.Queue(third, record);
  EXPECT_TRUE(absl::IsUnavailable(refused)) << refused;
  EXPECT_THAT(std::string(refused.message()), HasSubstr("spool full"));
  EXPECT_NE(third, nullptr);  // left to the caller, to answer
  // Once written, the queued bytes count as held (the caller's `held`).
  AppendQueue::Group group = queue.TakeGroup();
  queue.Written(group, true);
  EXPECT_TRUE(queue.Queue(third, record).ok());
}

TEST(GroupAnswersTest, EachAnswerIsGivenOnceAndAFailedGroupAfterEveryAnswerBefore) {
  constexpr int kGroups = 200;
  // Not below Help's piece of 4, so Answer gives none of these groups directly: all pass through
  // the shared answers that the helpers draw on.
  constexpr int kPerGroup = 16;
  absl::Mutex mu;
  std::vector<int64_t> answers;           // position, or -group for a failure; guarded by mu
  std::vector<int> returned(kGroups, 0);  // answers returned per group; guarded by mu
  bool overlapped = false;                // guarded by mu
  GroupAnswers answering;
  std::atomic<bool> done{false};
  std::vector<std::thread> helpers;
  for (int t = 0; t < 3; ++t) {
    helpers.emplace_back([&] {
      while (!done.load()) answering.Help();
    });
  }
  for (int g = 0; g < kGroups; ++g) {
    AppendQueue::Group group;
    // Group 0 has positions 1 to 16, group 1 has 17 to 32: no two groups share one, so a position
    // seen twice was answered twice.
    group.first = static_cast<uint64_t>(g) * kPerGroup + 1;
    const bool fails = g % 7 == 3;
    for (int i = 0; i < kPerGroup; ++i) {
      const bool after_failure = g % 7 == 4;
      group.pending.push_back(
          PendingOf("p", [&, g, fails, after_failure](absl::StatusOr<uint64_t> position) {
            absl::MutexLock lock(&mu);
            EXPECT_EQ(position.ok(), !fails);
            // A failed group's answers, and the first success after one, come after every answer of
            // the groups before.
            if (fails || after_failure) {
              // For group 10, a failing one, 10 * 16 = 160 answers must have been counted by now.
              int before = 0;
              for (int b = 0; b < g; ++b) before += returned[b];
              if (before != g * kPerGroup) overlapped = true;
            }
            answers.push_back(position.ok() ? static_cast<int64_t>(*position) : -g);
            ++returned[g];
          }));
    }
    answering.Answer(std::move(group),
                     fails ? absl::UnavailableError("spool write failed") : absl::OkStatus());
    if (g % 10 == 0) answering.Idle([] { return true; });
  }
  // Waits for answers the helpers still have under way, so that they can be stopped and the totals
  // read afterwards.
  answering.Finish();
  done = true;
  for (std::thread& helper : helpers) helper.join();
  absl::MutexLock lock(&mu);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kGroups * kPerGroup));
  std::vector<int64_t> sorted = answers;
  std::sort(sorted.begin(), sorted.end());
  // The 16 answers of a failed group all record the same -g, so only the positive values, the
  // positions, have to differ.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end(),
                               [](int64_t a, int64_t b) { return a == b && a > 0; }),
            sorted.end());
  int failures = 0;
  for (int64_t answer : answers) failures += answer <= 0 ? 1 : 0;
  // Groups 3, 10 and so on up to 199 fail: 200 / 7 + 1 = 29 groups, 464 answers.
  EXPECT_EQ(failures, (kGroups / 7 + 1) * kPerGroup);
  EXPECT_FALSE(overlapped);
}

TEST(GroupAnswersTest, ASmallGroupWithNothingBeforeItIsAnsweredAtOnceOnThisThread) {
  GroupAnswers answering;
  AppendQueue::Group group;
  group.first = 5;
  std::vector<uint64_t> positions;
  const std::thread::id here = std::this_thread::get_id();
  // Two answers are fewer than the 4 from which a group is queued, so both callbacks run inside
  // Answer and positions needs no lock.
  for (int i = 0; i < 2; ++i) {
    group.pending.push_back(PendingOf("p", [&](absl::StatusOr<uint64_t> position) {
      EXPECT_EQ(std::this_thread::get_id(), here);
      positions.push_back(*position);
    }));
  }
  answering.Answer(std::move(group), absl::OkStatus());
  EXPECT_THAT(positions, ElementsAre(5, 6));
}

}  // namespace
}  // namespace monitor::spool
