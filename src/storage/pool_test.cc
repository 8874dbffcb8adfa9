#include "storage/pool.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "common/environment.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "storage/testing/database_test.h"

namespace monitor::storage {
namespace {

using test::DatabaseTest;
using test::TableLock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kInsertBasis[] =
    "INSERT INTO monitor_basis (time, sys_no,cpu_total_percent,connections,load_avg1,load_avg5,"
    "load_avg15) VALUES ($1,$2,$3,$4,$5,$6,$7)";

// A basis row for `sys_no`, which must outlive the statement, with a statement text that
// `comment` (a constant) makes different from the others.
Statement BasisRow(absl::string_view sys_no, std::string comment = "") {
  BoundValues values;
  values.AddTimestamp(Timestamp::Zero());
  values.AddText(sys_no);
  values.AddDouble(1.5);
  values.AddInt64(2);
  values.AddDouble(0);
  values.AddDouble(0);
  values.AddDouble(0);
  if (!comment.empty()) {
    return Statement::Built(absl::StrCat(kInsertBasis, " -- ", comment), std::move(values));
  }
  return Statement::Fixed(kInsertBasis, std::move(values));
}

class PoolTest : public DatabaseTest {
 protected:
  // Runs `count` basis inserts at once, each on a thread of its own, while monitor_basis is
  // locked; returns when `open` connections are blocked on the lock and the other statements
  // wait for a connection. Every insert must then succeed once the lock is released.
  void BlockStatements(Pool& pool, int count, int64_t open, std::vector<std::thread>* threads) {
    auto lock = TableLock::Take(db(), "monitor_basis");
    ASSERT_TRUE(lock.ok()) << lock.status();
    for (int i = 0; i < count; ++i) {
      threads->emplace_back([&pool] { EXPECT_TRUE(pool.Execute(BasisRow("blocked")).ok()); });
    }
    WaitFor([&] { return Backends("wait_event_type = 'Lock'") == open; }, "blocked statements");
    WaitFor([&] { return pool.Stats().waiting == count - open; }, "statements to wait");
    EXPECT_EQ(Backends(), open);
    EXPECT_EQ(pool.Stats().open, open);
    EXPECT_EQ(pool.Stats().waiting, count - open);
    (*lock)->Release();
    for (std::thread& thread : *threads) thread.join();
    threads->clear();
    EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'blocked'"), count);
    ASSERT_TRUE(db().Exec("DELETE FROM monitor_basis").ok());
  }
};

TEST_F(PoolTest, RunsStatementsAndPings) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(4);
  pool.SetMaxIdleConns(4);
  EXPECT_TRUE(pool.Ping().ok());
  std::vector<Statement> statements;
  // Texts new to the connection are prepared as the batch is sent.
  for (const char* sys_no : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) {
    statements.push_back(BasisRow(sys_no, sys_no));
  }
  std::vector<const Statement*> batch;
  for (const Statement& statement : statements) batch.push_back(&statement);
  std::vector<absl::Status> results(batch.size());
  pool.ExecuteBatch(batch, absl::MakeSpan(results));
  pool.ExecuteBatch(batch, absl::MakeSpan(results));  // now prepared on the connection
  for (const absl::Status& result : results) EXPECT_TRUE(result.ok()) << result;
  EXPECT_EQ(QueryValue("SELECT string_agg(sys_no, '' ORDER BY sys_no) FROM monitor_basis"),
            "aabbccddeeffgghhii");
  EXPECT_EQ(Backends(), 1);
}

TEST_F(PoolTest, EachStatementOfABatchCommitsOrFailsAlone) {
  Pool pool(Uri());
  ASSERT_TRUE(db().Exec("ALTER TABLE monitor_basis ADD CHECK (sys_no <> 'bad')").ok());
  Statement good = BasisRow("good");
  Statement bad = BasisRow("bad");
  Statement also_good = BasisRow("also good");
  const Statement* batch[] = {&good, &bad, &also_good};
  absl::Status results[3];
  pool.ExecuteBatch(batch, absl::MakeSpan(results));
  EXPECT_TRUE(results[0].ok()) << results[0];
  EXPECT_THAT(std::string(results[1].message()),
              HasSubstr("ERROR: new row for relation \"monitor_basis\" violates check constraint"));
  EXPECT_THAT(std::string(results[1].message()), HasSubstr("(SQLSTATE 23514)"));
  EXPECT_TRUE(results[2].ok()) << results[2];
  EXPECT_EQ(QueryValue("SELECT string_agg(sys_no, ',' ORDER BY sys_no) FROM monitor_basis"),
            "also good,good");
}

// Under savepoints each statement fails alone, the others and the closing statements commit;
// a closing statement that fails takes everything back.
TEST_F(PoolTest, EachStatementOfASavepointedTransactionFailsAlone) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  const std::string nul("n\0l", 3);
  const struct {
    const char* name;
    std::vector<std::string> each;  // sys_no of each basis row; a NUL is refused
    std::string then;
    TransactionResult::Outcome outcome;
    std::vector<bool> stored;
  } kCases[] = {
      {"all good", {"a", "b"}, "end", TransactionResult::Outcome::kCommitted, {true, true}},
      {"a bad one between",
       {"a", nul, "c"},
       "end",
       TransactionResult::Outcome::kCommitted,
       {true, false, true}},
      {"the closing one bad",
       {"a", "b"},
       nul,
       TransactionResult::Outcome::kRefused,
       {false, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Statement> each;
    for (const std::string& sys_no : c.each) each.push_back(BasisRow(sys_no));
    const Statement then = BasisRow(c.then);
    std::vector<const Statement*> each_pointers;
    for (const Statement& statement : each) each_pointers.push_back(&statement);
    const Statement* then_pointers[] = {&then};
    std::vector<absl::Status> results(each.size());
    TransactionResult result =
        pool.ExecuteEachInTransaction(each_pointers, absl::MakeSpan(results), then_pointers, true);
    EXPECT_EQ(result.outcome, c.outcome) << result.error;
    for (size_t i = 0; i < each.size(); ++i) {
      if (result.outcome != TransactionResult::Outcome::kCommitted) break;
      EXPECT_EQ(results[i].ok(), c.stored[i]) << i << ": " << results[i];
    }
    absl::StatusOr<std::vector<std::vector<std::string>>> rows =
        pool.Query(Statement::Fixed("SELECT sys_no FROM monitor_basis ORDER BY 1", BoundValues()));
    ASSERT_TRUE(rows.ok()) << rows.status();
    std::vector<std::vector<std::string>> expected;
    for (size_t i = 0; i < each.size(); ++i) {
      if (c.stored[i]) expected.push_back({c.each[i]});
    }
    if (c.outcome == TransactionResult::Outcome::kCommitted) expected.push_back({c.then});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*rows, expected);
    ASSERT_TRUE(db().Exec("DELETE FROM monitor_basis").ok());
  }
}

TEST_F(PoolTest, ABatchCutOffReportsWhatWasNotAnswered) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  std::vector<Statement> statements;
  for (const char* sys_no : {"a", "b", "c", "d"}) statements.push_back(BasisRow(sys_no));
  std::vector<const Statement*> batch;
  for (const Statement& statement : statements) batch.push_back(&statement);
  std::vector<absl::Status> results(batch.size());
  // The text is prepared on the connection first: preparing it would wait for the lock too, and
  // nothing of the batch would be sent.
  ASSERT_TRUE(pool.Execute(BasisRow("prepared")).ok());
  ASSERT_TRUE(db().Exec("DELETE FROM monitor_basis").ok());
  {
    auto lock = TableLock::Take(db(), "monitor_basis");
    ASSERT_TRUE(lock.ok()) << lock.status();
    // The batch is sent and its reader waits for four answers while the first insert waits for
    // the lock; then the server ends the connection.
    std::thread writer([&] { pool.ExecuteBatch(batch, absl::MakeSpan(results)); });
    WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "the batch to block");
    TerminateBackends();
    writer.join();
  }
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].ok());
    // The statements sent after the one the server ended never answered: they may have been
    // stored, as far as this side can tell.
    if (i > 0) {
      EXPECT_TRUE(IsOutcomeUnknown(results[i])) << results[i];
    }
  }
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), 0);
  EXPECT_EQ(pool.Stats().open, 0);
  // The pool goes on with a new connection.
  EXPECT_TRUE(pool.Execute(BasisRow("after")).ok());
}

TEST_F(PoolTest, ATextWithNulIsRefusedByTheDatabaseNotCutShort) {
  Pool pool(Uri());
  std::string with_nul("before\0after", 12);
  absl::Status status = pool.Execute(BasisRow(with_nul));
  EXPECT_EQ(status.message(),
            "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis"), 0);
}

TEST_F(PoolTest, RefusesBeforeSendingWithoutTakingAConnection) {
  // Nothing listens here: a statement that reached for a connection would fail differently.
  Pool pool("host=127.0.0.1 port=1 sslmode=disable connect_timeout=5");
  BoundValues too_large;
  too_large.AddUint64(uint64_t{1} << 63);
  EXPECT_EQ(pool.Execute(Statement::Fixed("SELECT $1", std::move(too_large))).message(),
            "cannot bind $1: the unsigned value 9223372036854775808 is 2^63 or more and does not "
            "fit a signed 64-bit integer");

  BoundValues too_many;
  for (int i = 0; i < 65536; ++i) too_many.AddInt64(i);
  EXPECT_EQ(pool.Execute(Statement::Fixed("SELECT 1", std::move(too_many))).message(),
            "the statement binds 65536 values, more than the 65535 one statement can carry");
  EXPECT_EQ(pool.Stats().open, 0);
}

TEST_F(PoolTest, StatementsWhosePreparedFormVanishedArePreparedAgainAndRunOnce) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  ASSERT_TRUE(pool.Execute(BasisRow("before")).ok());
  // What a transaction-mode pooler or an administrator's session reset leaves behind: the
  // connection's prepared statements are gone from the server. Sent in a batch, or each under a
  // savepoint of a transaction.
  for (const char* reset : {"DISCARD ALL", "DEALLOCATE ALL"}) {
    for (bool each_in_transaction : {false, true}) {
      SCOPED_TRACE(absl::StrCat(reset, each_in_transaction ? ", each in a transaction" : ""));
      ASSERT_TRUE(pool.Execute(Statement::Fixed(reset, BoundValues())).ok());
      std::vector<Statement> statements;
      for (const char* sys_no : {"a", "b", "c"}) statements.push_back(BasisRow(sys_no));
      statements.push_back(BasisRow("d", "other text"));
      std::vector<const Statement*> batch;
      for (const Statement& statement : statements) batch.push_back(&statement);
      std::vector<absl::Status> results(batch.size());
      if (each_in_transaction) {
        EXPECT_EQ(pool.ExecuteEachInTransaction(batch, absl::MakeSpan(results), {}, true).outcome,
                  TransactionResult::Outcome::kCommitted);
      } else {
        pool.ExecuteBatch(batch, absl::MakeSpan(results));
      }
      for (const absl::Status& result : results) EXPECT_TRUE(result.ok()) << result;
      EXPECT_EQ(QueryValue("SELECT string_agg(sys_no, ',' ORDER BY sys_no) FROM monitor_basis"),
                "a,b,before,c,d");
      ASSERT_TRUE(db().Exec("DELETE FROM monitor_basis WHERE sys_no <> 'before'").ok());
    }
  }
  EXPECT_EQ(Backends(), 1);
}

TEST_F(PoolTest, TimesAreStoredAsTheInstantTheyNameWhateverTheOffset) {
  Pool pool(Uri());
  // PostgreSQL reads offsets below 16 hours; the others reach it as the same instant in UTC.
  const int32_t offsets[] = {
      0,         8 * 3600,   -(5 * 3600 + 30 * 60), 15 * 3600 + 59 * 60,   -(15 * 3600 + 59 * 60),
      16 * 3600, -16 * 3600, 23 * 3600 + 59 * 60,   -(23 * 3600 + 59 * 60)};
  for (int32_t offset : offsets) {
    SCOPED_TRACE(offset);
    Timestamp time{absl::CivilSecond(2024, 2, 29, 23, 59, 59), 250000000, offset};
    BoundValues values;
    values.AddTimestamp(time);
    values.AddText("offset");
    for (int i = 0; i < 5; ++i) values.AddInt64(0);
    ASSERT_TRUE(pool.Execute(Statement::Fixed(kInsertBasis, std::move(values))).ok());
    EXPECT_EQ(QueryValue("SELECT (extract(epoch FROM time) * 1000000)::bigint FROM monitor_basis"),
              absl::StrCat(absl::ToUnixMicros(time.instant())));
    ASSERT_TRUE(db().Exec("DELETE FROM monitor_basis").ok());
  }
}

TEST_F(PoolTest, FailuresNeverShowTheConnectionString) {
  Pool unreachable("host=127.0.0.1 port=1 user=monitor password=s3cret sslmode=disable");
  absl::Status status = unreachable.Ping();
  EXPECT_THAT(std::string(status.message()), HasSubstr("Connection refused"));
  EXPECT_THAT(std::string(status.message()), Not(HasSubstr("s3cret")));

  // In a URL, the part of a password after a "/" is taken for the port.
  Pool slash_in_password("postgresql://monitor:pass/s3cret@127.0.0.1:1/monitor?sslmode=disable");
  status = slash_in_password.Ping();
  EXPECT_THAT(std::string(status.message()), HasSubstr("for connection option \"port\""));
  EXPECT_THAT(std::string(status.message()), Not(HasSubstr("pass")));

  Pool malformed("host=127.0.0.1 password=s3cret 'unterminated");
  status = malformed.Ping();
  EXPECT_THAT(std::string(status.message()), HasSubstr("invalid connection string"));
  EXPECT_THAT(std::string(status.message()), Not(HasSubstr("s3cret")));
  EXPECT_EQ(malformed.Stats().open, 0);
}

// Nor the host, the port, the database or the user it names, whatever failed: the line goes to
// whoever reads the log.
TEST_F(PoolTest, ConnectionFailuresNameNoHostPortDatabaseOrUser) {
  const std::string port = EnvironmentVariable("MONITOR_TEST_PG_PORT").value_or("");
  ASSERT_FALSE(port.empty());
  const struct {
    std::string uri;
    const char* says;
  } cases[] = {
      {"host=127.0.0.1 port=1 user=hiddenuser password=s3cret sslmode=disable",
       "Connection refused"},
      {"postgresql://hiddenuser@127.0.0.1:1/hiddendb?sslmode=disable", "Connection refused"},
      {absl::StrCat("host=127.0.0.1 port=", port, " user=postgres dbname=hiddendb sslmode=disable"),
       "does not exist"},
      {absl::StrCat("host=localhost port=", port,
                    " user=hiddenuser dbname=hiddendb sslmode=disable"),
       "FATAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Pool pool(c.uri);
    const std::string message(pool.Ping().message());
    EXPECT_THAT(message, HasSubstr(c.says));
    for (const std::string& hidden :
         {std::string("127.0.0.1"), std::string("localhost"), std::string("hiddenuser"),
          std::string("hiddendb"), std::string("s3cret"), std::string(":1"), std::string(" 1 "),
          port}) {
      EXPECT_THAT(message, Not(HasSubstr(hidden)));
    }
  }
}

// A statement that waits long on the database (a lock, a long commit) makes no progress on the
// wire, but the database's host answers the probes the stall watch has the system send: it is not
// given up, however long it waits.
TEST_F(PoolTest, AStatementWaitingOnTheDatabaseIsNotGivenUpForAStall) {
  PoolOptions options;
  options.stall_timeout = absl::Seconds(2);
  Pool pool(Uri(), options);
  auto lock = TableLock::Take(db(), "monitor_basis");
  ASSERT_TRUE(lock.ok()) << lock.status();
  absl::Status result;
  std::thread writer([&] { result = pool.Execute(BasisRow("waited")); });
  WaitFor([&] { return Backends("wait_event_type = 'Lock'") == 1; }, "the statement to wait");
  // Twice the stall timeout, in real time: what the system's probes are for.
  absl::SleepFor(absl::Seconds(4));
  (*lock)->Release();
  writer.join();
  EXPECT_TRUE(result.ok()) << result;
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'waited'"), 1);
}

// The backend watches its connection as the client side does, unless the connection string or
// PGOPTIONS says otherwise.
TEST_F(PoolTest, BackendsWatchTheirConnectionsUnlessTheClientSaysOtherwise) {
  constexpr char kShow[] =
      "SELECT current_setting('tcp_keepalives_idle') || ' ' || "
      "current_setting('tcp_keepalives_interval') || ' ' || "
      "current_setting('tcp_keepalives_count') || ' ' || current_setting('tcp_user_timeout') || "
      "' ' || current_setting('client_connection_check_interval')";
  const struct {
    std::string extra;       // added to the connection string
    const char* pg_options;  // PGOPTIONS, or none
    const char* settings;
  } cases[] = {
      {"", nullptr, "20 5 4 40000 10s"},
      {"options='-c tcp_keepalives_idle=60'", nullptr, "60 5 4 40000 10s"},
      {"", "-c tcp_user_timeout=1234 -c client_connection_check_interval=0", "20 5 4 1234 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + (c.pg_options != nullptr ? c.pg_options : ""));
    if (c.pg_options != nullptr) setenv("PGOPTIONS", c.pg_options, 1);
    Pool pool(absl::StrCat(Uri(), " ", c.extra));
    absl::StatusOr<std::vector<std::vector<std::string>>> rows =
        pool.Query(Statement::Fixed(kShow, BoundValues()));
    unsetenv("PGOPTIONS");
    ASSERT_TRUE(rows.ok()) << rows.status();
    EXPECT_THAT(*rows, ElementsAre(ElementsAre(c.settings)));
  }
}

TEST_F(PoolTest, WithoutSslmodeTlsIsRequired) {
  // The test cluster offers no TLS.
  std::string uri = Uri();
  uri.replace(uri.find("sslmode=disable"), 15, "");
  unsetenv("PGSSLMODE");
  Pool pool(uri);
  EXPECT_THAT(std::string(pool.Ping().message()), HasSubstr("SSL"));
  setenv("PGSSLMODE", "disable", 1);
  EXPECT_TRUE(pool.Ping().ok());
  unsetenv("PGSSLMODE");
}

TEST_F(PoolTest, AnEmptyConnectionStringTakesTheEnvironment) {
  ASSERT_TRUE(EnvironmentVariable("MONITOR_TEST_PG_URI").has_value());
  // host=127.0.0.1 port=P user=postgres dbname=postgres sslmode=disable
  const std::string port = EnvironmentVariable("MONITOR_TEST_PG_PORT").value_or("");
  setenv("PGHOST", "127.0.0.1", 1);
  setenv("PGPORT", port.c_str(), 1);
  setenv("PGUSER", "postgres", 1);
  setenv("PGDATABASE", db().name().c_str(), 1);
  setenv("PGSSLMODE", "disable", 1);
  setenv("PGAPPNAME", application_.c_str(), 1);
  // Whatever encoding the environment asks for, the pool's connections use UTF-8.
  setenv("PGCLIENTENCODING", "LATIN1", 1);
  Pool pool("");
  EXPECT_TRUE(pool.Execute(BasisRow("中文")).ok());
  for (const char* name :
       {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGSSLMODE", "PGAPPNAME", "PGCLIENTENCODING"}) {
    unsetenv(name);
  }
  EXPECT_EQ(QueryValue("SELECT sys_no FROM monitor_basis"), "中文");
}

TEST_F(PoolTest, LimitsAsSeenByTheServer) {
  struct Case {
    int64_t max_open;
    int64_t max_idle;
    int statements;  // run at once while they cannot finish
    int64_t open;    // connections the server then sees
    int64_t idle;    // kept once they have finished
  };
  const Case cases[] = {
      {2, 10, 5, 2, 2},  // the idle limit is lowered to the open limit; three statements wait
      {0, 0, 4, 4, 0},   // no limits: every statement opens its own connection and closes it
      {-3, 5, 8, 8, 5},  // negative open limit: none; up to five kept idle
      {3, -1, 4, 3, 0},  // negative idle limit: none kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "open " << c.max_open << ", idle " << c.max_idle);
    Pool pool(Uri());
    pool.SetMaxOpenConns(c.max_open);
    pool.SetMaxIdleConns(c.max_idle);
    std::vector<std::thread> threads;
    BlockStatements(pool, c.statements, c.open, &threads);
    EXPECT_EQ(pool.Stats().idle, c.idle);
    EXPECT_EQ(pool.Stats().open, c.idle);
    WaitFor([&] { return Backends() == c.idle; }, "connections beyond the idle limit to close");
    pool.Close();
    WaitFor([&] { return Backends() == 0; }, "the pool's connections to close");
  }
}

TEST_F(PoolTest, WarmingOpensConnectionsUpToTheIdleLimitAndStatementsUseThem) {
  struct Case {
    int64_t max_open;
    int64_t max_idle;
    int64_t warmed;
  };
  const Case cases[] = {
      {8, 3, 3},  // up to the idle limit
      {2, 5, 2},  // the idle limit is lowered to the open limit
      {0, 4, 4},  // no open limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "open " << c.max_open << ", idle " << c.max_idle);
    Pool pool(Uri());
    pool.SetMaxOpenConns(c.max_open);
    pool.SetMaxIdleConns(c.max_idle);
    pool.Warm();
    pool.Warm();  // a second call while the first runs opens no more
    WaitFor([&] { return pool.Stats().idle == c.warmed; }, "the pool to warm");
    EXPECT_EQ(pool.Stats().open, c.warmed);
    EXPECT_EQ(Backends(), c.warmed);
    // Statements take the warm connections: none is opened for them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Execute(BasisRow("warm")).ok());
    EXPECT_EQ(Backends(), c.warmed);
    pool.Close();
    WaitFor([&] { return Backends() == 0; }, "the pool's connections to close");
    ASSERT_TRUE(db().Exec("DELETE FROM monitor_basis").ok());
  }
}

TEST_F(PoolTest, WarmingPreparesTheGivenTextsUpToTheFirstTheServerRefuses) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(1);  // every statement below runs on the warmed connection
  pool.SetMaxIdleConns(1);
  pool.Warm({"SELECT count(*) FROM monitor_basis WHERE sys_no = $1", "SELECT 1 FROM no_such_table",
             "SELECT 2"});
  WaitFor([&] { return pool.Stats().idle == 1; }, "the pool to warm");
  absl::StatusOr<std::vector<std::vector<std::string>>> prepared = pool.Query(Statement::Fixed(
      "SELECT statement FROM pg_prepared_statements WHERE statement NOT LIKE '%pg_prepared%'",
      BoundValues()));
  ASSERT_TRUE(prepared.ok()) << prepared.status();
  EXPECT_THAT(*prepared,
              ElementsAre(ElementsAre("SELECT count(*) FROM monitor_basis WHERE sys_no = $1")));
  // The refusal left the connection as it was.
  EXPECT_TRUE(pool.Execute(BasisRow("after warming")).ok());
  EXPECT_EQ(pool.Stats().open, 1);
}

TEST_F(PoolTest, WarmingARefusingServerLeavesNothingCounted) {
  // Nothing listens on port 1: every opening is refused at once.
  Pool pool("host=127.0.0.1 port=1 sslmode=disable connect_timeout=5");
  pool.SetMaxOpenConns(4);
  pool.SetMaxIdleConns(4);
  pool.Warm();
  pool.Close();  // joins the warming thread, which gave its count back
  EXPECT_EQ(pool.Stats().open, 0);
}

TEST_F(PoolTest, IdleConnectionsClosedByTheServerAreReplaced) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  std::vector<std::thread> threads;
  BlockStatements(pool, 2, 2, &threads);
  ASSERT_EQ(pool.Stats().idle, 2);
  TerminateBackends();
  // Both idle connections are found dead before anything is sent; the third attempt opens one.
  absl::Status status = pool.Execute(BasisRow("after"));
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'after'"), 1);
  EXPECT_EQ(pool.Stats().open, 1);
}

TEST_F(PoolTest, RecoversWhenTheDatabaseComesBack) {
  Pool pool(Uri());
  pool.SetMaxOpenConns(2);
  pool.SetMaxIdleConns(2);
  ASSERT_TRUE(pool.Execute(BasisRow("before")).ok());
  ASSERT_TRUE(db().ExecOnServer("ALTER DATABASE " + db().name() + " ALLOW_CONNECTIONS false").ok());
  TerminateBackends();
  for (int i = 0; i < 3; ++i) {
    absl::Status status = pool.Execute(BasisRow("while down"));
    EXPECT_THAT(std::string(status.message()), HasSubstr("is not currently accepting connections"));
  }
  ASSERT_TRUE(db().ExecOnServer("ALTER DATABASE " + db().name() + " ALLOW_CONNECTIONS true").ok());
  EXPECT_TRUE(pool.Execute(BasisRow("after")).ok());
  EXPECT_EQ(QueryValue("SELECT string_agg(sys_no, ',' ORDER BY sys_no) FROM monitor_basis"),
            "after,before");
}

// A connection on a server that takes no writes (a standby, a demoted primary, a server made
// read-only) is dropped, whichever way a write reached it, so the next statement opens a new one:
// after a failover, libpq leads that one to the new primary.
TEST_F(PoolTest, ConnectionsToAServerThatTakesNoWritesAreDropped) {
  const std::string database = "ALTER DATABASE " + db().name();
  struct Case {
    const char* name;
    std::function<absl::Status(Pool&, absl::string_view)> write;
  };
  const Case cases[] = {
      {"batch",
       [](Pool& pool, absl::string_view sys_no) { return pool.Execute(BasisRow(sys_no)); }},
      {"transaction",
       [](Pool& pool, absl::string_view sys_no) {
         Statement row = BasisRow(sys_no);
         const Statement* statements[] = {&row};
         return pool.ExecuteTransaction(statements).error;
       }},
      {"savepoints",
       [](Pool& pool, absl::string_view sys_no) {
         Statement row = BasisRow(sys_no);
         const Statement* each[] = {&row};
         absl::Status result;
         TransactionResult done =
             pool.ExecuteEachInTransaction(each, absl::MakeSpan(&result, 1), {}, true);
         return done.error.ok() ? result : done.error;
       }},
      {"ping", [](Pool& pool, absl::string_view) { return pool.Ping(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(Uri());
    pool.SetMaxOpenConns(1);
    pool.SetMaxIdleConns(1);
    ASSERT_TRUE(pool.Execute(BasisRow("before")).ok());
    // New sessions of the database are read-only, as on a standby; the pool's open connection is
    // made read-only as a reloaded default_transaction_read_only makes every session.
    ASSERT_TRUE(db().ExecOnServer(database + " SET default_transaction_read_only = on").ok());
    ASSERT_TRUE(
        pool.Execute(Statement::Fixed("SET default_transaction_read_only = on", BoundValues()))
            .ok());
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);  // the pooled connection, then a new one
      absl::Status refused = c.write(pool, "read-only");
      EXPECT_TRUE(DatabaseUnavailable(refused)) << refused;
      EXPECT_THAT(std::string(refused.message()), c.name == std::string("ping")
                                                      ? HasSubstr("the database takes no writes")
                                                      : HasSubstr("(SQLSTATE 25006)"));
      EXPECT_EQ(pool.Stats().open, 0);
    }
    ASSERT_TRUE(db().ExecOnServer(database + " RESET default_transaction_read_only").ok());
    absl::Status written = c.write(pool, "after");
    EXPECT_TRUE(written.ok()) << written;
    EXPECT_EQ(pool.Stats().idle, 1);
    WaitFor([&] { return Backends() == 1; }, "the dropped connections to close");
  }
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'read-only'"), 0);
  EXPECT_EQ(QueryCount("SELECT count(*) FROM monitor_basis WHERE sys_no = 'after'"), 3);
}

TEST_F(PoolTest, ConnectionsAreNotUsedPastTheirLifetime) {
  FakeClock clock(absl::FromUnixSeconds(1700000000));
  Pool pool(Uri(), PoolOptions{.clock = &clock});
  pool.SetMaxOpenConns(1);
  pool.SetMaxIdleConns(1);
  pool.SetConnMaxLifetime(absl::Hours(1));
  auto backend = [&] {
    return QueryValue(
        "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE "
        "application_name = '" +
        application_ + "'");
  };
  ASSERT_TRUE(pool.Execute(BasisRow("first")).ok());
  std::string first = backend();
  clock.Advance(absl::Minutes(59));
  ASSERT_TRUE(pool.Execute(BasisRow("second")).ok());
  EXPECT_EQ(backend(), first);
  clock.Advance(absl::Minutes(2));
  ASSERT_TRUE(pool.Execute(BasisRow("third")).ok());
  WaitFor([&] { return Backends() == 1; }, "the expired connection to close");
  EXPECT_NE(backend(), first);

  // The sweep closes an idle connection whose lifetime is over.
  clock.Advance(absl::Minutes(61));
  pool.CloseExpiredIdle();
  EXPECT_EQ(pool.Stats().open, 0);
  WaitFor([&] { return Backends() == 0; }, "the sweep to close the connection");
}

TEST_F(PoolTest, AClosedPoolRefusesStatements) {
  Pool pool(Uri());
  pool.SetMaxIdleConns(2);
  ASSERT_TRUE(pool.Ping().ok());
  EXPECT_EQ(pool.Stats().idle, 1);
  pool.Close();
  EXPECT_EQ(pool.Execute(BasisRow("late")).message(), "the database pool is closed");
  EXPECT_EQ(pool.Stats().open, 0);
  WaitFor([&] { return Backends() == 0; }, "the idle connection to close");
  pool.Close();
}

}  // namespace
}  // namespace monitor::storage
