/*
 * Checks the JSON text, the query reader and the page by searching for exact fragments rather than
 * parsing. A fixed `kNow` and agents built by Make relative to it keep times and ages the same on
 * each run. The fragments therefore also pin the order of the fields and the spelling of numbers,
 * and a change to either in AgentsJson has to be made here too.
 */
#include "agents/agent_views.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace monitor::agents {
namespace {

// This is 08:00:00 UTC, from which the clock times expected below follow.
const absl::Time kNow = absl::FromUnixSeconds(1'800'000'000);

// Agents differ only in number and last report. They share one peer, so a single open connection
// makes all of them connected. A `since_last` above one hour would put last_seen before
// first_seen.
Agent Make(std::string sys_no, absl::Duration since_last) {
  Agent agent;
  agent.sys_no = std::move(sys_no);
  agent.subject = "CN=agent,O=Example";
  agent.peer = "ipv4:127.0.0.1:4000";
  agent.first_seen = absl::ToUnixMicros(kNow - absl::Hours(1));
  agent.last_seen = absl::ToUnixMicros(kNow - since_last);
  agent.reports = {1, 0, 5, 0, 0, 2};
  return agent;
}

TEST(AgentsJsonTest, ListsSilentAgentsFirstWithTheTotals) {
  // Given out of order on purpose: the expected order differs from this one in both groups.
  const std::vector<Agent> agents = {
      Make("b-reporting", absl::Seconds(5)), Make("a-reporting", absl::Seconds(1)),
      Make("long-silent", absl::Hours(1)), Make("just-silent", absl::Minutes(11))};
  const std::string json =
      AgentsJson(agents, kNow, absl::Minutes(10), false, 3, {"ipv4:127.0.0.1:4000"});
  EXPECT_NE(json.find("\"agents_total\":4,\"reporting\":2,\"silent\":2,\"connected\":4,"
                      "\"untracked_reports\":3"),
            std::string::npos)
      << json;
  const size_t just = json.find("just-silent"), longest = json.find("long-silent"),
               a = json.find("a-reporting"), b = json.find("b-reporting");
  EXPECT_LT(just, longest);
  EXPECT_LT(longest, a);
  EXPECT_LT(a, b);
  // These are the values of just-silent: eleven minutes before 08:00 is 07:49, and 660 seconds is
  // written without a decimal point.
  EXPECT_NE(json.find("\"state\":\"silent\",\"first_seen\":\"2027-01-15T07:00:00.000000Z\","
                      "\"last_seen\":\"2027-01-15T07:49:00.000000Z\","
                      "\"seconds_since_last_report\":660,\"peer\":\"ipv4:127.0.0.1:4000\","
                      "\"connected\":true,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"reports\":{\"system_info\":1,\"alarm\":0,\"basis\":5,\"memory\":0,"
                      "\"disk\":0,\"network\":2}"),
            std::string::npos);
}

TEST(AgentsJsonTest, AnswersTheSilentOnesOnly) {
  const std::vector<Agent> agents = {Make("up", absl::Seconds(5)), Make("down", absl::Hours(1))};
  // No peer is open here, so `connected` is 0, while the totals still count the agent that is left
  // out.
  const std::string json = AgentsJson(agents, kNow, absl::Minutes(10), true, 0, {});
  EXPECT_NE(json.find("\"agents_total\":2,\"reporting\":1,\"silent\":1,\"connected\":0,"),
            std::string::npos);
  EXPECT_NE(json.find("\"connected\":false"), std::string::npos);
  EXPECT_NE(json.find("\"down\""), std::string::npos);
  EXPECT_EQ(json.find("\"up\""), std::string::npos);
}

// What an agent wrote stays text: quotes, markup, control characters, separators and bytes that
// are not UTF-8 are escaped; Chinese is kept.
TEST(AgentsJsonTest, EscapesWhatAgentsWrote) {
  const struct {
    std::string sys_no;
    std::string expected;
  } kCases[] = {
      {"<script>alert(\"x\")</script>", R"("\u003cscript\u003ealert(\"x\")\u003c/script\u003e")"},
      {"a&b\\c", R"("a\u0026b\\c")"},
      {"line\nbreak\t\x01", R"("line\u000abreak\u0009\u0001")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"主机", "\"主机\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    const std::string json =
        AgentsJson({Make(c.sys_no, absl::Seconds(1))}, kNow, absl::Minutes(10), false, 0, {});
    // The key before and the comma after pin the whole value, so an extra or unescaped character
    // fails the case.
    EXPECT_NE(json.find("{\"sys_no\":" + c.expected + ","), std::string::npos) << json;
  }
}

TEST(AgentsJsonTest, ReadsTheStateQuery) {
  EXPECT_TRUE(AsksForSilent("state=silent"));
  EXPECT_TRUE(AsksForSilent("x=1&state=silent"));
  EXPECT_FALSE(AsksForSilent(""));
  EXPECT_FALSE(AsksForSilent("state=reporting"));
}

TEST(AgentsPageTest, NeedsNothingFromElsewhere) {
  const absl::string_view page = AgentsPage();
  // The address is relative, so the page asks the server that sent it.
  EXPECT_NE(page.find("fetch(\"agents\""), absl::string_view::npos);
  EXPECT_EQ(page.find("http://"), absl::string_view::npos);
  EXPECT_EQ(page.find("https://"), absl::string_view::npos);
  // Assigning innerHTML would parse an agent's text as markup.
  EXPECT_EQ(page.find("innerHTML"), absl::string_view::npos);
}

}  // namespace
}  // namespace monitor::agents
