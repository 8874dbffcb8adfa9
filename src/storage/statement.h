#pragma once

#include <cstddef>
#include <source_location>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "storage/bound_values.h"

namespace monitor::storage {

// Most values one statement can bind: the wire protocol counts them in 16 bits.
inline constexpr size_t kMaxBoundValues = 65535;

// OK when a statement may bind `count` values, else the refusal a statement binding them gets.
// Callers that know the count before building a statement check it first, so that a statement
// that could never be sent costs nothing to refuse.
absl::Status CheckBoundValueCount(size_t count);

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

  // Always followed by a NUL, so text().data() can be handed to C interfaces.
  absl::string_view text() const { return owned_ ? absl::string_view(built_text_) : fixed_text_; }
  const BoundValues& values() const { return values_; }
  const std::source_location& where() const { return where_; }
  // Not OK for a statement made by Refused.
  const absl::Status& refusal() const { return refusal_; }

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
};

// The text of a multi-row statement: `statement_format` with its one "%s" replaced by `rows`
// copies of `group_format` joined by ",", where the n-th "%d" of the group of row i (counting
// from 0) becomes i * values_per_row + n in decimal, so placeholders run from $1 across the whole
// statement. `group_format` holds values_per_row "%d". Pure: no I/O, no allocation beyond the
// result.
std::string BuildMultiRowStatement(absl::string_view statement_format,
                                   absl::string_view group_format, size_t rows,
                                   size_t values_per_row);

}  // namespace monitor::storage
