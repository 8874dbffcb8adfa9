/*
 * Asks getcwd for the working directory, growing the buffer until the path fits.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/process_environment.h"

namespace monitor::host {

Result GetWorkingDirectory(std::string& directory) {
  std::vector<char> buffer(256);
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      directory = buffer.data();
      return Result::Ok();
    }
    if (errno != ERANGE) return Result::Error(std::string("getwd: ") + std::strerror(errno));
    // The path did not fit: 256 bytes become 512, then 1024.
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace monitor::host
