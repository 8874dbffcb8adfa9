// The masking of connection strings and libpq's error texts: any text is masked without fault,
// and a masked text is masked already (what remains between quotes is a connection keyword, a
// single character or "..."), for the text itself and for ConnectParamsFor's error on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/status/statusor.h"
#include "storage/connection_string.h"

namespace {

void CheckMasked(const std::string& masked) {
  if (monitor::storage::RedactConnectionError(masked) != masked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckMasked(monitor::storage::RedactConnectionError(text));
  if (text.find('\0') != std::string::npos) return 0;  // not a C string for libpq
  absl::StatusOr<monitor::storage::ConnectParams> params = monitor::storage::ConnectParamsFor(text);
  if (!params.ok()) CheckMasked(std::string(params.status().message()));
  return 0;
}
