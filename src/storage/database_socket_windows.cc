#include <winsock2.h>

#include "storage/database_socket.h"

namespace monitor::storage {

// libpq hands out its SOCKET as an int. WSAPoll reports a closed or failed connection as
// POLLHUP or POLLERR, as poll does.

bool SocketReadyNow(int socket) {
  WSAPOLLFD fd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&fd, 1, 0) > 0;
}

SocketWait WaitReadable(int socket, int timeout_ms) {
  WSAPOLLFD fd{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  int ready = WSAPoll(&fd, 1, timeout_ms);
  if (ready > 0) return SocketWait::kReady;
  return ready == 0 ? SocketWait::kTimedOut : SocketWait::kFailed;
}

// Winsock has neither TCP_CORK nor a settable SO_RCVLOWAT: a batch leaves packet by packet and
// its reader wakes per answer, which is slower and otherwise the same.
bool SetCorked(int, bool) { return false; }

bool SetReceiveLowWater(int, int) { return false; }

// What the connection last heard is not read on Windows: a connection is never found silent, and
// a statement on one waits as the system's own timeouts let it.
int64_t MillisecondsSinceHeard(int) { return -1; }

bool GetKeepalive(int, Keepalive*) { return false; }

bool SetKeepalive(int, const Keepalive&) { return false; }

void ShutDownBoth(int socket) { shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace monitor::storage
