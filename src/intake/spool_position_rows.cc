/*
 * Binds a spool's name and range into a position statement, and tells an overlap refusal from
 * other errors.
 */
#include "intake/spool_position_rows.h"

#include <utility>

#include "absl/strings/match.h"
#include "storage/bound_values.h"
#include "storage/statement_runner.h"

namespace monitor::intake {

bool PositionConflict(const absl::Status& error) {
  const std::string state = storage::SqlState(error);
  // Other tables' constraints can raise these codes too, so the message must also contain this
  // name.
  return (state == "23P01" || state == "23505") &&
         absl::StrContains(error.message(), "monitor_spool_position");
}

storage::Statement PositionStatement(const char* text, const std::string& spool, uint64_t first,
                                     uint64_t last) {
  // Values bind in order as $1, $2, $3, so a text with two placeholders, such as kDeleteGone, does
  // not fit.
  storage::BoundValues values;
  values.AddText(spool);
  values.AddUint64(first);
  values.AddUint64(last);
  return storage::Statement::Fixed(text, std::move(values));
}

}  // namespace monitor::intake
