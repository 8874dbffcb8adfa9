#include "tools/monitor_load/row_counter.h"

#include <libpq-fe.h>

#include "absl/strings/str_cat.h"

namespace monitor::load {
namespace {

// Runs `select` (with $1 and $2 the ends of the prefix's range) and hands each row to `take`.
template <typename Take>
absl::Status Query(PGconn* connection, const std::string& table, const std::string& select,
                   const std::string& prefix, Take take) {
  // The prefix ends in '-'; '.' is the next character, so this is a range on the index.
  const std::string low = prefix;
  // Swaps the final character for '.', so "run-" gives the range from "run-" up to but excluding
  // "run.". The prefix must end in '-', since whatever character stands last is dropped.
  const std::string high = prefix.substr(0, prefix.size() - 1) + ".";
  const char* values[] = {low.c_str(), high.c_str()};
  // The null arrays let the server infer parameter types and mark both values as text; the final 0
  // asks for text results, which the callbacks parse.
  PGresult* result =
      PQexecParams(connection, select.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
  if (PQresultStatus(result) != PGRES_TUPLES_OK) {
    // The message belongs to the result, so it is copied before PQclear.
    std::string error = PQresultErrorMessage(result);
    PQclear(result);
    return absl::InternalError("counting rows of " + table + ": " + error);
  }
  for (int row = 0; row < PQntuples(result); ++row) take(result, row);
  PQclear(result);
  return absl::OkStatus();
}

// Closes `connection`, which failed `what`, into the error that says so.
absl::Status Failed(PGconn* connection, const std::string& what) {
  std::string error = PQerrorMessage(connection);
  PQfinish(connection);
  while (!error.empty() && error.back() == '\n') error.pop_back();
  return absl::UnavailableError(absl::StrCat(what, ": ", error));
}

}  // namespace

absl::StatusOr<std::unique_ptr<RowCounter>> RowCounter::Connect(const std::string& uri) {
  PGconn* connection = PQconnectdb(uri.c_str());
  if (PQstatus(connection) != CONNECTION_OK) {
    return Failed(connection, "cannot connect to the database");
  }
  // A run's rows are counted by their prefix, which the table's statistics (from before the run,
  // with the prefixes of earlier runs) take for a few rows: the planner would read them in the
  // index's order, a heap fetch for each row, 42 ms for 100,000 rows just written. Read in the
  // heap's order (a bitmap or a sequential scan, as the planner finds cheaper), 14 ms.
  PGresult* result =
      PQexec(connection, "SET enable_indexscan = off; SET enable_indexonlyscan = off");
  const bool set = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (!set) return Failed(connection, "cannot set up the connection that counts rows");
  return std::unique_ptr<RowCounter>(new RowCounter(connection));
}

RowCounter::~RowCounter() { PQfinish(connection_); }

// The table name is joined into the SQL because a parameter can stand for a value but not an
// identifier. An aggregate without GROUP BY returns one row, so no matches gives 0.
absl::StatusOr<int64_t> RowCounter::Count(const std::string& table, const std::string& prefix) {
  int64_t count = 0;
  absl::Status status = Query(
      connection_, table,
      absl::StrCat("SELECT count(*) FROM ", table, " WHERE sys_no >= $1 AND sys_no < $2"), prefix,
      [&](PGresult* result, int row) { count = std::stoll(PQgetvalue(result, row, 0)); });
  if (!status.ok()) return status;
  return count;
}

// A sys_no without rows is absent from the map rather than present with 0. GROUP BY returns each
// sys_no once, so no entry is overwritten.
absl::StatusOr<std::map<std::string, int64_t>> RowCounter::CountBySysNo(const std::string& table,
                                                                        const std::string& prefix) {
  std::map<std::string, int64_t> counts;
  absl::Status status = Query(connection_, table,
                              absl::StrCat("SELECT sys_no, count(*) FROM ", table,
                                           " WHERE sys_no >= $1 AND sys_no < $2 GROUP BY sys_no"),
                              prefix, [&](PGresult* result, int row) {
                                counts[PQgetvalue(result, row, 0)] =
                                    std::stoll(PQgetvalue(result, row, 1));
                              });
  if (!status.ok()) return status;
  return counts;
}

}  // namespace monitor::load
