#include "spool/shared_answers.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace monitor::spool {
namespace {

// What the answers did, in order.
class Log {
 public:
  void Add(std::string event) {
    absl::MutexLock lock(&mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    absl::MutexLock lock(&mu_);
    return events_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

// Queues group "a" of one answer, which blocks until `release`, on the thread that takes it.
void StartBlocking(SharedAnswers& answers, bool ok, Log& log, absl::Notification& entered,
                   absl::Notification& release) {
  answers.Start(1, ok, [&](size_t) {
    entered.Notify();
    release.WaitForNotification();
    log.Add("a returned");
  });
}

// Queues group "b" of `count` answers.
void StartLogged(SharedAnswers& answers, size_t count, bool ok, Log& log,
                 std::shared_ptr<int> held = nullptr) {
  answers.Start(count, ok, [&log, held](size_t i) { log.Add(absl::StrCat("b", i)); });
}

// Whether a group may be taken from while an answer of the group before it is under way: only
// when both succeeded, since the intake counts the refusals between successes and an answer of
// another outcome must come after every answer before it.
TEST(SharedAnswersTest, OnlySuccessesOverlapTheGroupBefore) {
  struct Case {
    bool first_ok;
    bool second_ok;
    bool overlaps;
  };
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                        Case{false, false, false}}) {
    SCOPED_TRACE(absl::StrCat("first ok ", c.first_ok, ", second ok ", c.second_ok));
    SharedAnswers answers;
    Log log;
    absl::Notification entered;
    absl::Notification release;
    StartBlocking(answers, c.first_ok, log, entered, release);
    StartLogged(answers, 2, c.second_ok, log);
    EXPECT_EQ(answers.Untaken(), 3u);
    std::thread helper([&] { EXPECT_TRUE(answers.Help(4)); });  // takes "a" alone
    entered.WaitForNotification();
    EXPECT_EQ(answers.Help(4), c.overlaps);
    release.Notify();
    helper.join();
    if (!c.overlaps) {
      EXPECT_TRUE(answers.Help(4));
    }
    EXPECT_FALSE(answers.Help(4));
    EXPECT_EQ(answers.Untaken(), 0u);
    const std::vector<std::string> expected =
        c.overlaps ? std::vector<std::string>{"b0", "b1", "a returned"}
                   : std::vector<std::string>{"a returned", "b0", "b1"};
    EXPECT_EQ(log.events(), expected);
  }
}

// Finish gives every answer left, waiting while the order asks it to (a failed group behind an
// answer that another thread has under way), and returns once no group is left, their answers
// destroyed.
TEST(SharedAnswersTest, FinishWaitsForTheOrderAndLeavesNothing) {
  SharedAnswers answers;
  Log log;
  absl::Notification entered;
  absl::Notification release;
  auto held = std::make_shared<int>(0);
  StartBlocking(answers, true, log, entered, release);
  StartLogged(answers, 3, false, log, held);
  std::thread helper([&] { answers.Help(4); });
  entered.WaitForNotification();
  std::thread finisher([&] { answers.Finish(1); });
  // The failed group waits for "a"; given time, nothing of it is answered.
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_TRUE(log.events().empty());
  release.Notify();
  finisher.join();
  helper.join();
  EXPECT_EQ(log.events(), (std::vector<std::string>{"a returned", "b0", "b1", "b2"}));
  EXPECT_EQ(held.use_count(), 1);  // the group's answer was destroyed
  EXPECT_FALSE(answers.Help(4));
}

// Destroyed with groups waiting: every answer is still given, each once.
TEST(SharedAnswersTest, DestructionGivesEveryAnswerLeft) {
  Log log;
  {
    SharedAnswers answers;
    StartLogged(answers, 5, true, log);
    EXPECT_TRUE(answers.Help(2));
  }
  EXPECT_EQ(log.events(), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4"}));
}

}  // namespace
}  // namespace monitor::spool
