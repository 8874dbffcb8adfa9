// The settings decoder: any text gives settings or an error, never a fault or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)monitor::config::DecodeConfig(text);
  return 0;
}
