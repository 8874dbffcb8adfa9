#include "storage/statement.h"

#include "absl/strings/str_cat.h"

namespace monitor::storage {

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
  if (groups_at == absl::string_view::npos) return std::string(statement_format);

  std::string out;
  // Each number takes at most 5 digits below the 65,535 values a statement can bind.
  out.reserve(statement_format.size() + rows * (group_format.size() + values_per_row * 3 + 1));
  out.append(statement_format.data(), groups_at);
  size_t number = 0;
  for (size_t row = 0; row < rows; ++row) {
    if (row > 0) out.push_back(',');
    number = row * values_per_row;
    absl::string_view rest = group_format;
    for (size_t at = rest.find("%d"); at != absl::string_view::npos; at = rest.find("%d")) {
      out.append(rest.data(), at);
      absl::StrAppend(&out, ++number);
      rest.remove_prefix(at + 2);
    }
    out.append(rest.data(), rest.size());
  }
  absl::string_view tail = statement_format.substr(groups_at + 2);
  out.append(tail.data(), tail.size());
  return out;
}

}  // namespace monitor::storage
