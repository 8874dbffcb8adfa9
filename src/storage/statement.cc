/*
 * Merges statements that store rows of one shape into multi-row statements. JoinRows gathers the
 * bound values per RowForm and passes each full or final group to BuildMultiRowStatement, whose
 * placeholder numbers follow the order in which the values were appended. CheckBoundValueCount is
 * called by neither of them, so callers apply that limit themselves.
 */
#include "storage/statement.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace monitor::storage {

// The limit is inclusive: 65535 values pass, 65536 are refused.
absl::Status CheckBoundValueCount(size_t count) {
  if (count <= kMaxBoundValues) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("the statement binds ", count,
                                                 " values, more than the ", kMaxBoundValues,
                                                 " one statement can carry"));
}

std::string BuildMultiRowStatement(absl::string_view statement_format,
                                   absl::string_view group_format, size_t rows,
                                   size_t values_per_row) {
  size_t groups_at = statement_format.find("%s");
  // Without a "%s" the text comes back unchanged, whatever `rows` is.
  if (groups_at == absl::string_view::npos) return std::string(statement_format);

  std::string out;
  // Each number takes at most 5 digits below the 65,535 values a statement can bind.
  out.reserve(statement_format.size() + rows * (group_format.size() + values_per_row * 3 + 1));
  out.append(statement_format.data(), groups_at);
  size_t number = 0;
  for (size_t row = 0; row < rows; ++row) {
    if (row > 0) out.push_back(',');
    // With 7 values per row, row 2 starts from 14, so its first placeholder is $15.
    number = row * values_per_row;
    absl::string_view rest = group_format;
    for (size_t at = rest.find("%d"); at != absl::string_view::npos; at = rest.find("%d")) {
      out.append(rest.data(), at);
      absl::StrAppend(&out, ++number);
      // Steps over the two characters of "%d"; the "$" before it was copied with the preceding
      // text.
      rest.remove_prefix(at + 2);
    }
    out.append(rest.data(), rest.size());
  }
  absl::string_view tail = statement_format.substr(groups_at + 2);
  out.append(tail.data(), tail.size());
  return out;
}

// Most values a joined statement binds: its text stays short enough to be kept prepared, and
// batches of the same size reuse it.
constexpr size_t kJoinedValues = 1024;

std::vector<Statement> JoinRows(absl::Span<const Statement* const> statements) {
  // The rows gathered for one statement of a form.
  struct Rows {
    const RowForm* form;
    std::source_location where;
    BoundValues values;
  };
  std::vector<Rows> open;  // the statement being filled for each form seen so far
  std::vector<Statement> out;
  auto finish = [&out](Rows& rows) {
    // Relies on the values being whole rows: 22 values at 11 per row make 2 groups.
    size_t count = rows.values.size() / rows.form->values_per_row;
    out.push_back(Statement::Built(
                      BuildMultiRowStatement(rows.form->statement_format, rows.form->group_format,
                                             count, rows.form->values_per_row),
                      std::move(rows.values), rows.where)
                      .InRows(*rows.form));
    rows.values = BoundValues();
  };
  for (const Statement* statement : statements) {
    const RowForm* form = statement->row_form();
    // Forms are compared by address, so two RowForm objects with equal texts are not joined.
    auto it = std::find_if(open.begin(), open.end(),
                           [form](const Rows& rows) { return rows.form == form; });
    if (it == open.end()) {
      open.push_back(Rows{form, statement->where(), BoundValues()});
      it = open.end() - 1;
    } else if (it->values.size() > 0 &&
               it->values.size() + statement->values().size() > kJoinedValues) {
      // With 11 values per row, 93 rows fill 1023 values; the 94th would make 1034, so it starts a
      // new statement.
      finish(*it);
    }
    it->values.Append(statement->values());
  }
  for (Rows& rows : open) finish(rows);
  return out;
}

}  // namespace monitor::storage
