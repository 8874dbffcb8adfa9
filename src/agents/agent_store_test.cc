/*
 * Runs the store against a real database that each test creates for itself. The tests call
 * SyncOnce directly and never start the thread, so a fake clock and the two flags alone decide
 * what is written and read. Several tables and stores over one database stand for several servers,
 * or for one before and after a restart.
 */
#include "agents/agent_store.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage/pool.h"
#include "storage/testing/test_database.h"

namespace monitor::agents {
namespace {

// The odd microseconds make any rounding on the way to the database and back show up in the exact
// comparisons of times.
const absl::Time kStart = absl::FromUnixSeconds(1'800'000'000) + absl::Microseconds(123457);

std::string Peer() { return "ipv4:127.0.0.1:5000"; }

// The pool is declared after the database, so it is destroyed first and its connections are gone
// before the database is.
class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::test::TestDatabase::Create("agents");
    ASSERT_TRUE(db.ok()) << db.status();
    db_ = *std::move(db);
    pool_ = std::make_unique<storage::Pool>(db_->Uri());
    pool_->SetMaxOpenConns(2);
    pool_->SetMaxIdleConns(2);
  }

  // Asks the database itself, not a table in memory. The third column is "t" as long as an agent's
  // first and last report carry the same time.
  std::vector<std::vector<std::string>> Rows() {
    auto rows = db_->Query(
        "SELECT sys_no, subject, first_seen = last_seen, reports_basis, reports_alarm, peer "
        "FROM monitor_agent ORDER BY sys_no, subject");
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? *rows : std::vector<std::vector<std::string>>();
  }

  FakeClock clock_{kStart};
  std::unique_ptr<storage::test::TestDatabase> db_;
  std::unique_ptr<storage::Pool> pool_;
};

// Two servers on one database: each writes what it took, the counts add up, each reads the
// other's agents, and a new table (a restart) gets every agent back with its times exact.
TEST_F(AgentStoreTest, ServersShareTheirAgentsAndARestartKeepsThem) {
  AgentTable a(clock_), b(clock_);
  AgentStore store_a(a, *pool_), store_b(b, *pool_);
  a.Seen("web-1", "CN=agent", 2, Peer);
  a.Seen("<b>\"x\"</b>", "CN=agent", 1, Peer);
  b.Seen("web-1", "CN=agent", 2, Peer);
  b.Seen("db-1", "CN=other", 2, Peer);
  ASSERT_TRUE(store_a.SyncOnce(false, false).ok());
  ASSERT_TRUE(store_b.SyncOnce(false, false).ok());
  // Kind 2 lands in reports_basis and kind 1 in reports_alarm. The 2 of web-1 is one report from
  // each server, added up by the second upsert.
  EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{
                        {"<b>\"x\"</b>", "CN=agent", "t", "0", "1", "ipv4:127.0.0.1:5000"},
                        {"db-1", "CN=other", "t", "1", "0", "ipv4:127.0.0.1:5000"},
                        {"web-1", "CN=agent", "t", "2", "0", "ipv4:127.0.0.1:5000"}}));
  clock_.Advance(absl::Seconds(30));
  a.Seen("web-1", "CN=agent", 2, Peer);
  // Only 30 seconds have passed, less than either interval, so nothing is written and the read has
  // to be asked for.
  ASSERT_TRUE(store_a.SyncOnce(false, true).ok());
  EXPECT_EQ(a.Snapshot().size(), 3u);  // b's read back
  EXPECT_EQ(Rows()[2][3], "2");        // within the write interval: not yet
  // With `all` the interval is zero, so the report held back above goes out: 2 stored and 1 new
  // make 3, and last_seen moves away from first_seen.
  ASSERT_TRUE(store_a.SyncOnce(true, true).ok());
  EXPECT_EQ(Rows()[2][3], "3");
  EXPECT_EQ(Rows()[2][2], "f");

  AgentTable restarted(clock_);
  AgentStore store(restarted, *pool_);
  // Neither flag is needed, since a store that has never read does so in its first round.
  ASSERT_TRUE(store.SyncOnce(false, false).ok());
  std::vector<Agent> agents = restarted.Snapshot();
  ASSERT_EQ(agents.size(), 3u);
  for (const Agent& agent : agents) {
    SCOPED_TRACE(agent.sys_no);
    // Only web-1 reported again after the clock moved.
    const int64_t expected =
        absl::ToUnixMicros(agent.sys_no == "web-1" ? kStart + absl::Seconds(30) : kStart);
    EXPECT_EQ(agent.last_seen, expected);
    EXPECT_EQ(agent.first_seen, absl::ToUnixMicros(kStart));
  }
}

TEST_F(AgentStoreTest, ForgetsAnAgentAnOperatorDeleted) {
  AgentTable table(clock_);
  AgentStoreOptions options;
  options.rows_per_read = 2;  // the rows come in pages of two, and one more
  AgentStore store(table, *pool_, options);
  for (int i = 0; i < 4; ++i) table.Seen("kept-" + std::to_string(i), "CN=a", 2, Peer);
  table.Seen("retired", "CN=a", 2, Peer);
  table.Seen("kept", "CN=a", 2, Peer);
  ASSERT_TRUE(store.SyncOnce(false, false).ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM monitor_agent WHERE sys_no = 'retired'").ok());
  // The clock stands still, so the read is forced. The five rows left come as 2, 2 and 1, and the
  // agent missing from them has nothing pending, so it is dropped.
  ASSERT_TRUE(store.SyncOnce(false, true).ok());
  std::vector<std::string> names;
  for (const Agent& agent : table.Snapshot()) names.push_back(agent.sys_no);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "kept-0", "kept-1", "kept-2", "kept-3"}));
  // A fresh table sees only what the database holds, which shows that the first store did not
  // write the deleted agent back.
  AgentTable restarted(clock_);
  AgentStore again(restarted, *pool_, options);
  ASSERT_TRUE(again.SyncOnce(false, false).ok());
  EXPECT_EQ(restarted.size(), 5u);
}

// A database that cannot be reached: every round fails, the agents stay in memory and pending,
// and they are all written once it answers.
TEST_F(AgentStoreTest, KeepsAgentsWhileTheDatabaseIsAway) {
  storage::Pool away("host=127.0.0.1 port=1 sslmode=disable connect_timeout=2");
  AgentTable table(clock_);
  for (int i = 0; i < 1200; ++i) table.Seen("host-" + std::to_string(i), "CN=a", 2, Peer);
  {
    AgentStore store(table, away);
    EXPECT_FALSE(store.SyncOnce(false, false).ok());
    // The failed write comes first and skips the read, even though the read was asked for.
    EXPECT_FALSE(store.SyncOnce(false, true).ok());
  }
  EXPECT_EQ(table.size(), 1200u);
  AgentStore store(table, *pool_);
  // One round drains all 1200 in three statements. The sum equals the number of agents, so no
  // report was lost or counted twice.
  ASSERT_TRUE(store.SyncOnce(false, false).ok());
  auto count = db_->Query("SELECT count(*), sum(reports_basis) FROM monitor_agent");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ((*count)[0], (std::vector<std::string>{"1200", "1200"}));
}

}  // namespace
}  // namespace monitor::agents
