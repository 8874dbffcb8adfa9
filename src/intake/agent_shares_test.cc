#include "intake/agent_shares.h"

#include <deque>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/testing/log_capture.h"
#include "metrics/registry.h"
#include "metrics/server_metrics.h"

namespace monitor::intake {
namespace {

using logging::test::LogCapture;

// The views of an Agent stay valid for the test's whole run.
Agent Named(const std::string& name) {
  static auto* names = new std::deque<std::string>();
  return Agent{names->emplace_back(name), *names->emplace(names->end(), "PEM of " + name)};
}

class AgentSharesTest : public ::testing::Test {
 protected:
  // Charges `bytes` to `name` against `used` of `total`; whether admitted (the place kept, to be
  // released by the test's end).
  bool Take(const std::string& name, int64_t bytes, int64_t used, int64_t total) {
    absl::Status refusal;
    AgentPlace* place = shares_.Admit(Named(name), bytes, used, total, refusal);
    if (place == nullptr) {
      EXPECT_EQ(refusal.code(), absl::StatusCode::kUnavailable);
      EXPECT_TRUE(IsShareRefusal(refusal));
      return false;
    }
    EXPECT_TRUE(refusal.ok());
    held_.push_back({place, bytes});
    return true;
  }
  double Refusing() const { return metrics_.intake().agents_refused.value(); }

  ~AgentSharesTest() override {
    for (const auto& [place, bytes] : held_) shares_.Release(place, bytes);
  }

  metrics::Registry registry_;
  metrics::ServerMetrics metrics_{registry_};
  AgentShares shares_{"max-pending-bytes", metrics_};
  std::vector<std::pair<AgentPlace*, int64_t>> held_;
};

TEST_F(AgentSharesTest, PastHalfTheBudgetAnAgentBeyondItsShareIsRefusedAndTheOthersAreNot) {
  // Budget 1000: two agents hold reports, so each has a share of 500.
  ASSERT_TRUE(Take("polite", 10, 0, 1000));
  ASSERT_TRUE(Take("flood", 480, 10, 1000));
  struct Case {
    const char* agent;
    int64_t bytes;
    int64_t used;
    bool admitted;
  };
  const Case cases[] = {
      {"flood", 20, 490, true},    // holds 500 then: its share exactly
      {"flood", 1, 510, false},    // past its share, past half
      {"polite", 100, 510, true},  // within its share
      {"flood", 1, 610, false},      {"polite", 300, 610, true},  // 410 of its share of 500
      {"newcomer", 300, 910, true},   // holds nothing: one report always gets in
      {"newcomer", 50, 1210, false},  // three agents now: a share of 333
      {"polite", 1, 1210, false},     // so is this one past it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Take(c.agent, c.bytes, c.used, 1000), c.admitted)
        << c.agent << " " << c.bytes << " at " << c.used;
  }
  EXPECT_EQ(shares_.Held(Named("flood")), 500);
  EXPECT_EQ(shares_.Holders(), 3u);
  EXPECT_EQ(Refusing(), 3);
}

TEST_F(AgentSharesTest, ALoneAgentGetsTheWholeBudgetAndAnyoneMayTakeItBelowHalf) {
  for (int64_t used = 0; used < 1000; used += 100) {
    EXPECT_TRUE(Take("alone", 100, used, 1000)) << used;
  }
  EXPECT_TRUE(Take("alone", 100, 1000, 1000));  // past the budget: the caller's refusal, not ours
  EXPECT_EQ(shares_.Held(Named("alone")), 1100);
  // Below half of a larger budget nobody is refused, whatever it holds.
  EXPECT_TRUE(Take("other", 10, 1000, 4000));
  EXPECT_TRUE(Take("alone", 500, 1010, 4000));
  EXPECT_EQ(Refusing(), 0);
  // No bound: never refused.
  EXPECT_TRUE(Take("alone", 1 << 30, 1 << 30, 0));
}

TEST_F(AgentSharesTest, AnEpisodeIsLoggedOnceNamingTheSubjectSafelyAndEndsWhenNothingIsHeld) {
  LogCapture log;
  const std::string subject = "CN=evil\n[ERROR] forged,O=x";
  absl::Status refusal;
  AgentPlace* polite = shares_.Admit(Named("polite"), 10, 0, 100, refusal);
  AgentPlace* evil = shares_.Admit(Agent{subject, "PEM of evil"}, 60, 10, 100, refusal);
  ASSERT_NE(polite, nullptr);
  ASSERT_NE(evil, nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(shares_.Admit(Agent{subject, "PEM of evil"}, 10, 70, 100, refusal), nullptr);
  }
  EXPECT_EQ(Refusing(), 1);
  std::vector<LogCapture::Line> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_THAT(lines[0].message, ::testing::HasSubstr("agent \"CN=evil\\n[ERROR] forged,O=x\""));
  EXPECT_THAT(lines[0].message, ::testing::HasSubstr("max-pending-bytes"));
  shares_.Release(evil, 60);
  EXPECT_EQ(Refusing(), 0);
  EXPECT_EQ(shares_.Holders(), 1u);
  // A new episode, a new line.
  evil = shares_.Admit(Agent{subject, "PEM of evil"}, 60, 10, 100, refusal);
  EXPECT_EQ(shares_.Admit(Agent{subject, "PEM of evil"}, 10, 70, 100, refusal), nullptr);
  EXPECT_EQ(log.Lines().size(), 2u);
  shares_.Release(evil, 60);
  shares_.Release(polite, 10);
  EXPECT_EQ(shares_.Holders(), 0u);
}

TEST_F(AgentSharesTest, EpisodeLinesAreBoundedWhileTheGaugeCountsEveryAgentRefused) {
  LogCapture log;
  const int agents = static_cast<int>(AgentShares::kLoggedEpisodes) + 10;
  // Each agent holds 100 of a budget of 100 * agents (past half), its share exactly.
  for (int i = 0; i < agents; ++i) ASSERT_TRUE(Take(absl::StrCat("a", i), 100, 0, 100 * agents));
  for (int i = 0; i < agents; ++i) {
    EXPECT_FALSE(Take(absl::StrCat("a", i), 1, 100 * agents - 1, 100 * agents));
  }
  EXPECT_EQ(Refusing(), agents);
  EXPECT_EQ(log.Lines().size(), AgentShares::kLoggedEpisodes);
}

TEST_F(AgentSharesTest, KeptBytesGoInProportionAsTheChargesKeptGo) {
  absl::Status refusal;
  for (int i = 0; i < 3; ++i) shares_.Keep(shares_.Admit(Named("a"), 200, 0, 1000, refusal));
  shares_.Keep(shares_.Admit(Named("b"), 200, 600, 1000, refusal));
  EXPECT_EQ(shares_.Holders(), 2u);
  shares_.Scale(2);  // half of the four records kept are gone
  EXPECT_EQ(shares_.Held(Named("a")), 300);
  EXPECT_EQ(shares_.Held(Named("b")), 100);
  shares_.Scale(5);  // more than are kept: nothing changes
  EXPECT_EQ(shares_.Held(Named("a")), 300);
  shares_.Scale(0);  // none left: nobody holds anything
  EXPECT_EQ(shares_.Holders(), 0u);
}

}  // namespace
}  // namespace monitor::intake
