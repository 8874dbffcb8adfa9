#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace monitor::storage::test {

// For tests: a database of its own on the throwaway PostgreSQL cluster that scripts/test starts
// (named by MONITOR_TEST_PG_URI), holding the report tables of db/schema.sql, dropped when this
// object goes. Tests that run at the same time each use their own. Not thread-safe.
class TestDatabase final {
 public:
  // Fails with a clear text when MONITOR_TEST_PG_URI is not set: a database test run without the
  // cluster must fail, not pass silently.
  static absl::StatusOr<std::unique_ptr<TestDatabase>> Create(absl::string_view name_hint);
  ~TestDatabase();

  const std::string& name() const { return name_; }

  // A connection string for this database; `extra` keyword=value pairs are appended.
  std::string Uri(absl::string_view extra = "") const;

  // Runs `sql` (one or more statements) on a connection of its own.
  absl::Status Exec(absl::string_view sql) const;

  // Runs `sql` connected to the cluster's "postgres" database (to change this database itself).
  absl::Status ExecOnServer(absl::string_view sql) const;

  // The rows of a query on the cluster's "postgres" database (pg_stat_activity, while this
  // database refuses connections).
  absl::StatusOr<std::vector<std::vector<std::string>>> QueryOnServer(absl::string_view sql) const;

  // The rows of a query, each value in PostgreSQL's text form ("" for NULL).
  absl::StatusOr<std::vector<std::vector<std::string>>> Query(absl::string_view sql) const;

  // Empties the seven report tables and makes any that a test dropped again.
  absl::Status Reset() const;

 private:
  TestDatabase(std::string server_uri, std::string name)
      : server_uri_(std::move(server_uri)), name_(std::move(name)) {}

  const std::string server_uri_;
  const std::string name_;
};

// For tests: an exclusive lock on one table, held by a session of its own until Release or
// destruction, so that statements on the table wait meanwhile. Not thread-safe.
class TableLock final {
 public:
  static absl::StatusOr<std::unique_ptr<TableLock>> Take(const TestDatabase& database,
                                                         absl::string_view table);
  ~TableLock();
  void Release();

 private:
  explicit TableLock(void* conn) : conn_(conn) {}
  void* conn_;  // PGconn*, null once released
};

// A connection string for `database` on the test cluster's server, `extra` appended.
std::string TestServerUri(absl::string_view database, absl::string_view extra = "");

}  // namespace monitor::storage::test
