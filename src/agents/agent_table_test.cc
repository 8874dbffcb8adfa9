/*
 * Tests the table alone, with no database: the write and read cycles are played by calling
 * TakePending, MarkWritten, BeginRead, Merge and EndRead by hand. A fake clock moves only when a
 * test advances it, so intervals are met exactly; the test with many threads uses the real one.
 */
#include "agents/agent_table.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace monitor::agents {
namespace {

const absl::Time kStart = absl::FromUnixSeconds(1'800'000'000);

std::string Peer() { return "ipv4:127.0.0.1:5000"; }

// Gives the first agent with that system number, whatever its subject, or null. It points into
// `agents`, so the vector must outlive it.
const Agent* Find(const std::vector<Agent>& agents, absl::string_view sys_no) {
  for (const Agent& agent : agents) {
    if (agent.sys_no == sys_no) return &agent;
  }
  return nullptr;
}

TEST(AgentTableTest, KnowsEachAgentBySystemAndSubject) {
  FakeClock clock(kStart);
  AgentTable table(clock);
  table.Seen("web-1", "CN=a", 2, Peer);
  clock.Advance(absl::Seconds(5));
  table.Seen("web-1", "CN=a", 2, Peer);
  table.Seen("web-1", "CN=a", 0, Peer);
  // The same system number under another subject is a second agent, and its address does not touch
  // the first one's.
  table.Seen("web-1", "CN=b", 2, [] { return std::string("ipv4:10.0.0.9:1"); });
  const std::vector<Agent> agents = table.Snapshot();
  ASSERT_EQ(agents.size(), 2u);
  // A snapshot has no set order, so the agent is picked by its subject.
  const Agent& a = agents[0].subject == "CN=a" ? agents[0] : agents[1];
  EXPECT_EQ(a.first_seen, absl::ToUnixMicros(kStart));
  EXPECT_EQ(a.last_seen, absl::ToUnixMicros(kStart + absl::Seconds(5)));
  EXPECT_EQ(a.reports, (ReportCounts{1, 0, 2, 0, 0, 0}));
  EXPECT_EQ(a.peer, "ipv4:127.0.0.1:5000");
}

TEST(AgentTableTest, ReadsThePeerAgainOnlyAfterTheRecheck) {
  FakeClock clock(kStart);
  AgentTable table(clock);
  int reads = 0;
  std::string address = "ipv4:127.0.0.1:1";
  const auto peer = [&] {
    ++reads;
    return address;
  };
  table.Seen("db-1", "", 2, peer);
  address = "ipv4:127.0.0.1:2";  // reconnected
  // No time has passed since the first read, so the new address goes unnoticed.
  table.Seen("db-1", "", 2, peer);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(table.Snapshot()[0].peer, "ipv4:127.0.0.1:1");
  // Exactly the recheck time is enough, as the comparison includes it.
  clock.Advance(AgentTable::kPeerRecheck);
  table.Seen("db-1", "", 2, peer);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(table.Snapshot()[0].peer, "ipv4:127.0.0.1:2");
}

TEST(AgentTableTest, CountsSilentAgentsAndBringsThemBack) {
  FakeClock clock(kStart);
  AgentTable table(clock);
  table.Seen("a", "", 2, Peer);
  table.Seen("b", "", 2, Peer);
  // Past the ten minutes asked for below, so only the agent that reports again now counts as
  // reporting.
  clock.Advance(absl::Minutes(11));
  table.Seen("a", "", 2, Peer);
  AgentTable::States states = table.Count(absl::Minutes(10));
  EXPECT_EQ(states.reporting, 1u);
  EXPECT_EQ(states.silent, 1u);
  // A report of another kind brings an agent back just as well.
  table.Seen("b", "", 3, Peer);
  states = table.Count(absl::Minutes(10));
  EXPECT_EQ(states.reporting, 2u);
  EXPECT_EQ(states.silent, 0u);
}

// A hostile agent sending a new system number with every report fills the table to its bound and
// no further; long names are cut; the agents known before keep being counted.
TEST(AgentTableTest, StaysWithinItsBound) {
  FakeClock clock(kStart);
  AgentTable table(clock);
  table.Seen("known", "CN=ok", 2, Peer);
  const std::string long_name(4 * AgentTable::kMaxTextBytes, 'x');
  // Both texts are over the limit, and each is cut on its own.
  table.Seen(long_name, "CN=" + long_name, 2, Peer);
  // Two places are taken already, so 49,998 of these 50,100 agents fit and the other 102 are
  // counted as untracked.
  for (size_t i = 0; i < AgentTable::kMaxAgents + 100; ++i) {
    table.Seen("hostile-" + std::to_string(i), "CN=evil", 2, Peer);
  }
  EXPECT_EQ(table.size(), AgentTable::kMaxAgents);
  EXPECT_EQ(table.untracked(), 102u);
  // A full table still takes reports of the agents it knows.
  table.Seen("known", "CN=ok", 2, Peer);
  const std::vector<Agent> agents = table.Snapshot();
  EXPECT_EQ(agents.size(), AgentTable::kMaxAgents);
  EXPECT_EQ(Find(agents, "known")->reports[2], 2u);
  // The long name is found under its first 256 bytes, which are its key now.
  const Agent* cut = Find(agents, long_name.substr(0, AgentTable::kMaxTextBytes));
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->subject.size(), AgentTable::kMaxTextBytes);
}

TEST(AgentTableTest, CutsTextOnACharacterBoundary) {
  EXPECT_EQ(CutText("abc", 5), "abc");
  EXPECT_EQ(CutText("ab\xe4\xb8\xad", 4), "ab");  // 中 takes three bytes
  EXPECT_EQ(CutText("ab\xe4\xb8\xad", 5), "ab\xe4\xb8\xad");
  // The length is given because a plain literal would end at the NUL before CutText saw it.
  EXPECT_EQ(CutText(absl::string_view("ab\0cd", 5), 5), "ab");
}

// What is written is what the database lacks: the counts since the last write, once a write
// interval at most; a report that comes while a write is under way stays pending.
TEST(AgentTableTest, HandsOutWhatIsNotWrittenYet) {
  FakeClock clock(kStart);
  AgentTable table(clock);
  table.Seen("a", "", 2, Peer);
  table.Seen("a", "", 2, Peer);
  // Never written, so it is due although no time has passed.
  std::vector<PendingWrite> pending = table.TakePending(absl::Minutes(1), 100);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].new_in_db);
  EXPECT_EQ(pending[0].row.reports[2], 2u);
  // Raises the version past the one taken, so the MarkWritten below leaves the agent pending.
  table.Seen("a", "", 2, Peer);  // while the write is under way
  table.MarkWritten(pending[0]);
  // Still pending, but held back by the write interval, which starts anew with each write.
  EXPECT_TRUE(table.TakePending(absl::Minutes(1), 100).empty());  // written just now
  clock.Advance(absl::Minutes(1));
  pending = table.TakePending(absl::Minutes(1), 100);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_FALSE(pending[0].new_in_db);
  // Three reports less the two confirmed.
  EXPECT_EQ(pending[0].row.reports[2], 1u);
  table.MarkWritten(pending[0]);
  clock.Advance(absl::Minutes(1));
  EXPECT_TRUE(table.TakePending(absl::Minutes(1), 100).empty());  // nothing new
  EXPECT_EQ(table.Snapshot()[0].reports[2], 3u);
}

// Rows read back: another server's agents and counts join, and an agent an operator deleted is
// dropped unless it reported since.
TEST(AgentTableTest, MergesTheDatabasesRows) {
  FakeClock clock(kStart);
  AgentTable table(clock);
  const int64_t now = absl::ToUnixMicros(kStart);
  table.Seen("here", "", 2, Peer);
  table.Seen("forgotten", "", 2, Peer);
  table.Seen("reports-again", "", 2, Peer);
  // Afterwards all three agents are in the database as far as the table knows, with one report
  // each and nothing pending.
  for (const PendingWrite& write : table.TakePending(absl::ZeroDuration(), 100)) {
    table.MarkWritten(write);
  }
  table.Seen("here", "", 2, Peer);  // not written yet
  table.Seen("reports-again", "", 2, Peer);
  // The row for "here" begins earlier and ends later than the table's own record, so both of its
  // times win, and its peer with them. The other two agents written above are missing, as if
  // deleted.
  const std::vector<AgentRow> rows = {
      {"here", "", "ipv4:1.1.1.1:1", now - 1000, now + 5, {0, 0, 7, 0, 0, 0}},
      {"elsewhere", "CN=x", "ipv4:2.2.2.2:2", now - 50, now - 40, {1, 0, 0, 0, 0, 0}},
  };
  const uint64_t read = table.BeginRead();
  table.Merge(read, {rows[0]});
  table.Merge(read, {rows[1]});  // a page at a time
  // Of the two missing agents, the one with nothing pending is dropped, and the one that reported
  // since is kept to be written again.
  table.EndRead(read);
  const std::vector<Agent> agents = table.Snapshot();
  EXPECT_EQ(agents.size(), 3u);
  EXPECT_EQ(Find(agents, "forgotten"), nullptr);
  const Agent* here = Find(agents, "here");
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->reports[2], 8u);  // the database's 7 and the one not written yet
  EXPECT_EQ(here->first_seen, now - 1000);
  EXPECT_EQ(here->last_seen, now + 5);
  EXPECT_EQ(here->peer, "ipv4:1.1.1.1:1");
  ASSERT_NE(Find(agents, "elsewhere"), nullptr);
  EXPECT_EQ(Find(agents, "elsewhere")->reports[0], 1u);
  // Written anew, whole, and one more for the agent the database knows.
  std::vector<PendingWrite> pending = table.TakePending(absl::ZeroDuration(), 100);
  // Agents come out in the order of shards and maps, so they are sorted before they are told apart
  // by index.
  std::sort(pending.begin(), pending.end(), [](const PendingWrite& a, const PendingWrite& b) {
    return a.row.sys_no < b.row.sys_no;
  });
  // "elsewhere" came from the database and has not reported here, so it has nothing to write.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].row.sys_no, "here");
  EXPECT_EQ(pending[0].row.reports[2], 1u);
  EXPECT_EQ(pending[1].row.sys_no, "reports-again");
  // Its deleted row took the earlier count along, so both reports are handed out again, as for an
  // agent not in the database.
  EXPECT_TRUE(pending[1].new_in_db);
  EXPECT_EQ(pending[1].row.reports[2], 2u);
}

// Four threads share each subject, so they raise the same agents' counts at the same time, and a
// lost update would show in the total.
TEST(AgentTableTest, CountsReportsFromManyThreads) {
  AgentTable table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 2000; ++i) {
        table.Seen("agent-" + std::to_string(i % 100), "CN=" + std::to_string(t % 2),
                   static_cast<size_t>(i % 6), Peer);
        // Copies the table while other threads change it, so that reading and reporting contend
        // for the same locks.
        if (i % 500 == 0) (void)table.Snapshot();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  uint64_t total = 0;
  for (const Agent& agent : table.Snapshot()) {
    for (uint64_t n : agent.reports) total += n;
  }
  // 100 system numbers under 2 subjects make 200 agents, and 8 threads with 2000 reports each make
  // 16000.
  EXPECT_EQ(table.size(), 200u);
  EXPECT_EQ(total, 16000u);
}

}  // namespace
}  // namespace monitor::agents
