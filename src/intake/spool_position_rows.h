#pragma once

// The rows of monitor_spool_position that say which ranges of a spool's positions are stored: the
// statement texts the spooled intake runs on them, and what a refusal of one means. A position row
// commits in the transaction of the rows it covers, so a range's rows and its row stand or vanish
// together.

#include <cstdint>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "storage/statement.h"

namespace monitor::intake {

// The most a position row can hold (a bigint).
inline constexpr uint64_t kMaxPosition = std::numeric_limits<int64_t>::max();

inline constexpr char kInsertPosition[] =
    "INSERT INTO monitor_spool_position (spool, first_position, last_position) "
    "VALUES ($1, $2, $3)";
inline constexpr char kSelectPosition[] =
    "SELECT count(*) FROM monitor_spool_position "
    "WHERE spool = $1 AND first_position = $2 AND last_position = $3";
inline constexpr char kSelectPositions[] =
    "SELECT first_position, last_position FROM monitor_spool_position "
    "WHERE spool = $1 AND last_position >= $2 AND first_position <= $3";
inline constexpr char kDeleteGone[] =
    "DELETE FROM monitor_spool_position WHERE spool = $1 AND last_position < $2";

// Whether `error` refuses a position row because another row of the spool overlaps its range:
// the exclusion constraint (23P01) or, for the same first position, the primary key (23505).
bool PositionConflict(const absl::Status& error);

// The statement that stores (or asks for) a position row of `spool`, first..last.
storage::Statement PositionStatement(const char* text, const std::string& spool, uint64_t first,
                                     uint64_t last);

}  // namespace monitor::intake
