/*
 * Implements the socket controls with poll and setsockopt, each call standing alone and keeping no
 * state between calls.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "storage/database_socket.h"

namespace monitor::storage {

bool SocketReadyNow(int socket) {
  pollfd fd{socket, POLLIN, 0};
  // A closed or failed connection counts too: poll reports POLLHUP and POLLERR without being asked
  // for them. Its own failure returns -1, which gives false.
  return poll(&fd, 1, 0) > 0;
}

SocketWait WaitReadable(int socket, int timeout_ms) {
  pollfd fd{socket, POLLIN, 0};
  int ready = poll(&fd, 1, timeout_ms);
  if (ready > 0 || (ready < 0 && errno == EINTR)) return SocketWait::kReady;
  return ready == 0 ? SocketWait::kTimedOut : SocketWait::kFailed;
}

bool SetCorked(int socket, bool on) {
#ifdef TCP_CORK
  int value = on ? 1 : 0;
  return setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof(value)) == 0;
#else
  (void)socket;
  (void)on;
  return false;
#endif
}

bool SetReceiveLowWater(int socket, int bytes) {
  return setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes)) == 0;
}

}  // namespace monitor::storage
