#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

typedef struct pg_conn PGconn;

namespace monitor::load {

// Counts the rows that a load run left in the database: the rows of a table whose sys_no starts
// with the run's prefix (a text ending in '-'). One connection; one thread at a time.
class RowCounter final {
 public:
  static absl::StatusOr<std::unique_ptr<RowCounter>> Connect(const std::string& uri);
  ~RowCounter();
  RowCounter(const RowCounter&) = delete;
  RowCounter& operator=(const RowCounter&) = delete;

  // Rows of `table` (a name from the program's own list, never from input) under `prefix`.
  absl::StatusOr<int64_t> Count(const std::string& table, const std::string& prefix);
  // The same, per sys_no.
  absl::StatusOr<std::map<std::string, int64_t>> CountBySysNo(const std::string& table,
                                                              const std::string& prefix);

 private:
  explicit RowCounter(PGconn* connection) : connection_(connection) {}
  PGconn* const connection_;
};

}  // namespace monitor::load
