#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace monitor::logging {

// A failed system call as an operator reads it: "<context><operation> <path>: <system text>",
// e.g. "can't open new logfile: open /srv/logs/app.log: Permission denied".
inline absl::Status SystemError(int error, std::string_view context, std::string_view operation,
                                std::string_view path) {
  std::string text(context);
  text.append(operation).append(" ").append(path).append(": ").append(std::strerror(error));
  return absl::Status(absl::ErrnoToStatusCode(error), text);
}

}  // namespace monitor::logging
