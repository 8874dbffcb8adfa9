#include "common/thread_name.h"

namespace monitor {

// Threads keep the name they are given at start (none) on Windows.
void NameThisThread(std::string_view) {}

}  // namespace monitor
