#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace monitor {

// The whole content of the file at the UTF-8 path `path` (opened through OpenFile, so UTF-8 on
// Windows too). Fails with NotFound, "open <path>: <the system's text>", when the file cannot be
// opened, and with Unavailable, "read <path>: ...", when reading fails (a folder, for instance);
// control characters of the path are escaped, so that the message stays one line.
//
// The bytes go straight into the returned text, through no buffer of this function or of stdio,
// and the text is sized from the file's length first: a caller that wipes the text after use
// leaves no copy of a secret such as a private key behind (unless the file grows while it is
// read). Safe to call from any thread.
absl::StatusOr<std::string> ReadFile(const std::string& path);

}  // namespace monitor
