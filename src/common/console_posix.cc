/*
 * Writes a line to a descriptor, joining text and line feed in one buffer so that they normally go
 * out in a single write.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/console.h"

namespace monitor {
namespace {

void WriteLine(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* data = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a console that cannot be written.
    }
    // A write may take only part of the buffer; the loop goes on with the rest.
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void PrintLine(std::string_view line) { WriteLine(STDOUT_FILENO, line); }
void PrintErrorLine(std::string_view line) { WriteLine(STDERR_FILENO, line); }

}  // namespace monitor
