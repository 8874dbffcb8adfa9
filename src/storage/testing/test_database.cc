/*
 * Creates, queries and drops one PostgreSQL database per TestDatabase through libpq. Its SQL goes
 * through Run, which opens a connection for each call and closes it afterwards, so session
 * settings and open transactions do not carry over between calls. Statements about the database
 * itself use the server's connection string, the others Uri(). TableLock instead keeps its
 * connection, because its lock lasts only as long as the transaction open there.
 */
#include "storage/testing/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "common/environment.h"
#include "common/file.h"

namespace monitor::storage::test {
namespace {

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};

absl::StatusOr<std::unique_ptr<PGconn, ConnDeleter>> Connect(const std::string& uri) {
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(uri.c_str()));
  // A failed PQconnectdb still returns an object that holds the error text and must be freed; the
  // unique_ptr does that on both paths.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return absl::UnavailableError(absl::StrCat("test database: ", PQerrorMessage(conn.get())));
  }
  // Without this, libpq prints notices to stderr, such as the one DROP DATABASE IF EXISTS gives
  // for a database that does not exist.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

absl::StatusOr<std::vector<std::vector<std::string>>> Run(const std::string& uri,
                                                          absl::string_view sql) {
  auto conn = Connect(uri);
  if (!conn.ok()) return conn.status();
  // The copy supplies the terminating NUL that a string_view may lack. When `sql` holds several
  // statements, PQexec returns the result of the last one run.
  std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn->get(), std::string(sql).c_str()));
  // A null result reads as PGRES_FATAL_ERROR, so it takes the error path too.
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return absl::InternalError(
        absl::StrCat("test database: ", sql, ": ", PQresultErrorMessage(result.get())));
  }
  std::vector<std::vector<std::string>> rows(PQntuples(result.get()));
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      rows[r].emplace_back(PQgetvalue(result.get(), r, c), PQgetlength(result.get(), r, c));
    }
  }
  return rows;
}

std::string ServerUri() { return EnvironmentVariable("MONITOR_TEST_PG_URI").value_or(""); }

}  // namespace

std::string TestServerUri(absl::string_view database, absl::string_view extra) {
  std::string uri = absl::StrCat(ServerUri(), " dbname=", database);
  if (!extra.empty()) absl::StrAppend(&uri, " ", extra);
  return uri;
}

absl::StatusOr<std::unique_ptr<TestDatabase>> TestDatabase::Create(absl::string_view name_hint) {
  std::string server_uri = ServerUri();
  if (server_uri.empty()) {
    return absl::FailedPreconditionError(
        "MONITOR_TEST_PG_URI is not set: database tests need the throwaway PostgreSQL cluster "
        "that scripts/test starts (or source scripts/lib/pg.sh and run pg_start DIR)");
  }
  // Lower case, because PostgreSQL folds the unquoted name in the SQL below but takes dbname in a
  // connection string literally. The process id separates programs running at once: "DiskTest" in
  // process 4321 gives test_disktest_4321.
  std::string name = absl::AsciiStrToLower(absl::StrCat("test_", name_hint, "_", getpid()));
  // DROP and CREATE go in separate calls: neither may run in a transaction block, which several
  // statements in one PQexec form.
  auto created = Run(server_uri, absl::StrCat("DROP DATABASE IF EXISTS ", name, " WITH (FORCE)"));
  if (created.ok()) created = Run(server_uri, absl::StrCat("CREATE DATABASE ", name));
  if (!created.ok()) return created.status();
  // From here the object owns the database, so a failed Reset drops it again.
  std::unique_ptr<TestDatabase> database(new TestDatabase(server_uri, name));
  absl::Status reset = database->Reset();
  if (!reset.ok()) return reset;
  return database;
}

// FORCE ends sessions still connected, which would otherwise make the drop fail.
TestDatabase::~TestDatabase() {
  (void)Run(server_uri_, absl::StrCat("DROP DATABASE IF EXISTS ", name_, " WITH (FORCE)"));
}

std::string TestDatabase::Uri(absl::string_view extra) const { return TestServerUri(name_, extra); }

absl::Status TestDatabase::Exec(absl::string_view sql) const { return Run(Uri(), sql).status(); }

absl::Status TestDatabase::ExecOnServer(absl::string_view sql) const {
  return Run(server_uri_, sql).status();
}

absl::StatusOr<std::vector<std::vector<std::string>>> TestDatabase::QueryOnServer(
    absl::string_view sql) const {
  return Run(server_uri_, sql);
}

absl::StatusOr<std::vector<std::vector<std::string>>> TestDatabase::Query(
    absl::string_view sql) const {
  return Run(Uri(), sql);
}

// The schema runs first so that TRUNCATE finds its tables; it is run on every Reset, so it must
// accept tables that already exist.
absl::Status TestDatabase::Reset() const {
  absl::StatusOr<std::string> schema = ReadFile(MONITOR_SCHEMA_SQL);
  if (!schema.ok()) return schema.status();
  return Exec(absl::StrCat(*schema,
                           "TRUNCATE monitor_sys_info, monitor_alarm, monitor_alarm_log, "
                           "monitor_basis, monitor_memory, monitor_disk, monitor_network, "
                           "monitor_spool_position;"));
}

absl::StatusOr<std::unique_ptr<TableLock>> TableLock::Take(const TestDatabase& database,
                                                           absl::string_view table) {
  auto conn = Connect(database.Uri());
  if (!conn.ok()) return conn.status();
  // The transaction is left open on purpose, since its end releases the lock. ACCESS EXCLUSIVE
  // makes even a plain SELECT wait.
  std::string sql = absl::StrCat("BEGIN; LOCK TABLE ", table, " IN ACCESS EXCLUSIVE MODE");
  std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn->get(), sql.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return absl::InternalError(
        absl::StrCat("test database: ", sql, ": ", PQresultErrorMessage(result.get())));
  }
  return std::unique_ptr<TableLock>(new TableLock(conn->release()));
}

TableLock::~TableLock() { Release(); }

void TableLock::Release() {
  // Makes a second call harmless, as when the destructor follows an explicit Release.
  if (conn_ == nullptr) return;
  PGconn* conn = static_cast<PGconn*>(conn_);
  PQclear(PQexec(conn, "COMMIT"));
  PQfinish(conn);
  conn_ = nullptr;
}

}  // namespace monitor::storage::test
