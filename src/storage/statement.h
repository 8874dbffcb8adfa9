#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "storage/bound_values.h"

namespace monitor::storage {

// Most values one statement can bind: the wire protocol counts them in 16 bits.
inline constexpr size_t kMaxBoundValues = 65535;

// OK when a statement may bind `count` values, else the refusal a statement binding them gets.
// Callers that know the count before building a statement check it first, so that a statement
// that could never be sent costs nothing to refuse.
absl::Status CheckBoundValueCount(size_t count);

// The multi-row form of a statement that stores rows of one shape: `statement_format` holds one
// "%s" for the rows, `group_format` one row's placeholders as values_per_row "%d" (see
// BuildMultiRowStatement). Statements of the same form can be joined into one that stores all
// their rows. Forms are constants that outlive every statement.
struct RowForm {
  absl::string_view statement_format;
  absl::string_view group_format;
  size_t values_per_row;
};

// One statement a writer runs: its text with $1, $2, ... placeholders, its values in placeholder
// order, and the writer's source position, which is where a failure of this statement is logged
// from (it tells an operator which kind of report failed). Move-only; not thread-safe.
class Statement {
 public:
  // A statement whose text is a string literal, or another NUL-terminated constant that
  // outlives it (a writer's fixed INSERT).
  static Statement Fixed(absl::string_view text, BoundValues values,
                         std::source_location where = std::source_location::current()) {
    return Statement(text, std::string(), std::move(values), where);
  }
  // A statement whose text was built for it (a multi-row INSERT).
  static Statement Built(std::string text, BoundValues values,
                         std::source_location where = std::source_location::current()) {
    return Statement(absl::string_view(), std::move(text), std::move(values), where);
  }
  // A statement refused before it was built, for `why`: it has no text or values and is never
  // sent; its failure is reported as any other statement's.
  static Statement Refused(absl::Status why,
                           std::source_location where = std::source_location::current()) {
    Statement refused(absl::string_view(), std::string(), BoundValues(), where);
    refused.refusal_ = std::move(why);
    return refused;
  }

  // Marks the statement as storing rows of `form` (its values are whole rows of it, in order), so
  // that it may be joined with others of the same form.
  Statement&& InRows(const RowForm& form) && {
    row_form_ = &form;
    return std::move(*this);
  }

  // Always followed by a NUL, so text().data() can be handed to C interfaces.
  absl::string_view text() const { return owned_ ? absl::string_view(built_text_) : fixed_text_; }
  const BoundValues& values() const { return values_; }
  const std::source_location& where() const { return where_; }
  // Not OK for a statement made by Refused.
  const absl::Status& refusal() const { return refusal_; }
  // The form of the rows the statement stores; null when it cannot be joined with others.
  const RowForm* row_form() const { return row_form_; }

 private:
  Statement(absl::string_view fixed_text, std::string built_text, BoundValues values,
            std::source_location where)
      : fixed_text_(fixed_text),
        built_text_(std::move(built_text)),
        owned_(fixed_text.data() == nullptr),
        values_(std::move(values)),
        where_(where) {}

  absl::string_view fixed_text_;
  std::string built_text_;
  bool owned_;
  BoundValues values_;
  std::source_location where_;
  absl::Status refusal_;
  const RowForm* row_form_ = nullptr;
};

// The text of a multi-row statement: `statement_format` with its one "%s" replaced by `rows`
// copies of `group_format` joined by ",", where the n-th "%d" of the group of row i (counting
// from 0) becomes i * values_per_row + n in decimal, so placeholders run from $1 across the whole
// statement. `group_format` holds values_per_row "%d". Pure: no I/O, no allocation beyond the
// result.
std::string BuildMultiRowStatement(absl::string_view statement_format,
                                   absl::string_view group_format, size_t rows,
                                   size_t values_per_row);

// Joins `statements`, which all have a row form (row_form() not null) and may be sent, into few
// statements per form, in the order each form first appears, the rows of a form in the order of
// their statements. A joined statement binds at most 1024 values (or those of one given
// statement), so that its text stays short enough to be kept prepared and joins of the same
// size share it: parsing a long text anew for each batch cost more than the extra statements. The
// joined statements store the same rows with the same values; they borrow the texts the given
// statements' values borrow, and are positioned where the first statement of their form is.
std::vector<Statement> JoinRows(absl::Span<const Statement* const> statements);

}  // namespace monitor::storage
