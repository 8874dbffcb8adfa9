/*
 * Polls one descriptor with a zero timeout; poll's -1 on failure and 0 for nothing pending both
 * give false.
 */
#include <poll.h>

#include "storage/socket_ready.h"

namespace monitor::storage {

bool SocketReadyNow(int socket) {
  pollfd fd{socket, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

}  // namespace monitor::storage
