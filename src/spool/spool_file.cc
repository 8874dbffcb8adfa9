#include "spool/spool_file.h"

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

// The text of a folder in use, alike on every platform.

namespace monitor::spool {

absl::Status FolderInUse(const std::string& directory, std::string_view holder) {
  uint64_t pid = 0;
  const absl::string_view text =
      absl::StripAsciiWhitespace(absl::string_view(holder.data(), holder.size()));
  // The holder writes its id just after it takes the lock: it may not be there yet.
  if (!absl::SimpleAtoi(text, &pid)) {
    return absl::FailedPreconditionError(
        absl::StrCat("spool folder ", directory, " is in use by another process"));
  }
  return absl::FailedPreconditionError(
      absl::StrCat("spool folder ", directory, " is in use by process ", pid));
}

}  // namespace monitor::spool
