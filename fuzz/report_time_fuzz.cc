// The report time parser: any text is read without fault, and a time read whole is bound as the
// instant it names (its bound form, read again, names the same instant).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "intake/report_time.h"
#include "storage/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::string_view text(reinterpret_cast<const char*>(data), size);
  const monitor::storage::Timestamp time = monitor::intake::ParseReportTime(text);
  std::string bound = monitor::storage::FormatTimestamp(time);
  if (time == monitor::storage::Timestamp::Zero()) return 0;
  // Years before 1 (" BC") and after 9999 have no RFC 3339 form to read back.
  if (bound.size() < 20 || bound[4] != '-' || absl::EndsWith(bound, " BC")) return 0;
  bound[10] = 'T';
  const monitor::storage::Timestamp again = monitor::intake::ParseReportTime(bound);
  if (again.instant() != time.instant()) std::abort();
  return 0;
}
