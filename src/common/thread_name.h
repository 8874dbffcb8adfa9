#pragma once

#include <string_view>

namespace monitor {

// Names the calling thread as `top -H`, `ps -L` and debuggers show it; at most 15 bytes are kept.
// A thread started from another inherits that thread's name, so each thread of the server's own
// names itself first: a writer started from one of gRPC's threads would otherwise show as gRPC's.
// Does nothing on Windows.
void NameThisThread(std::string_view name);

}  // namespace monitor
