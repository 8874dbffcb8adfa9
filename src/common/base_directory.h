#pragma once

#include <string>

namespace monitor {

// The folder that holds config.yaml and the logs folder. Written once by the entry point before
// any other task starts, and only read afterwards, so it needs no lock.
const std::string& BaseDirectory();
void SetBaseDirectory(std::string directory);

}  // namespace monitor
