#include <winsock2.h>

#include "storage/socket_ready.h"

namespace monitor::storage {

bool SocketReadyNow(int socket) {
  // libpq hands out its SOCKET as an int. WSAPoll reports a closed or failed connection as
  // POLLHUP or POLLERR, as poll does.
  WSAPOLLFD fd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&fd, 1, 0) > 0;
}

}  // namespace monitor::storage
