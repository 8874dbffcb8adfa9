#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rpc/tls_platform.h"

namespace monitor::rpc {

absl::Status ReadFileInto(const std::string& path, std::string& content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError("open " + path + ": " + std::strerror(errno));
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      ::close(fd);
      OPENSSL_cleanse(buffer, sizeof buffer);
      return absl::UnavailableError("read " + path + ": " + std::strerror(error));
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  ::close(fd);
  return absl::OkStatus();
}

void SetEnvironmentDefault(const char* name, const char* value) {
  ::setenv(name, value, /*overwrite=*/0);
}

}  // namespace monitor::rpc
