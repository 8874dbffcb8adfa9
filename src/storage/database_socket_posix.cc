/*
 * Queries and adjusts a connected socket through poll, getsockopt, setsockopt and shutdown. The
 * functions share no state; what they change stays with the socket. Where the system lacks the
 * macro for a TCP option, the calls needing it compile to a plain failure value.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "storage/database_socket.h"

namespace monitor::storage {

bool SocketReadyNow(int socket) {
  pollfd fd{socket, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

SocketWait WaitReadable(int socket, int timeout_ms) {
  pollfd fd{socket, POLLIN, 0};
  int ready = poll(&fd, 1, timeout_ms);
  // The returned events are not examined, so a hang-up or socket error also counts as ready and
  // shows up in the caller's read.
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

int64_t MillisecondsSinceHeard(int socket) {
#ifdef TCP_INFO
  tcp_info info{};
  socklen_t length = sizeof(info);
  // The system sets length to the bytes it filled in; a shorter structure may lack the field read
  // below. With data 9000 ms ago and an acknowledgement 200 ms ago, the result is 200.
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof(info.tcpi_last_ack_recv)) {
    return -1;
  }
  return std::min<int64_t>(info.tcpi_last_data_recv, info.tcpi_last_ack_recv);
#else
  (void)socket;
  return -1;
#endif
}

bool GetKeepalive(int socket, Keepalive* keepalive) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  int on = 0;
  socklen_t length = sizeof(on);
  if (getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, &length) != 0) return false;
  // Reset before each call, because getsockopt overwrites it. After a failure the structure may be
  // partly filled.
  length = sizeof(keepalive->idle_seconds);
  if (getsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive->idle_seconds, &length) != 0) {
    return false;
  }
  length = sizeof(keepalive->interval_seconds);
  if (getsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive->interval_seconds, &length) != 0) {
    return false;
  }
  keepalive->on = on != 0;
  return true;
#else
  (void)socket;
  (void)keepalive;
  return false;
#endif
}

bool SetKeepalive(int socket, const Keepalive& keepalive) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  int on = keepalive.on ? 1 : 0;
  // The times are set before the switch, so newly enabled probing starts with them. A failure
  // stops the chain but does not undo earlier settings.
  return setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive.idle_seconds,
                    sizeof(keepalive.idle_seconds)) == 0 &&
         setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive.interval_seconds,
                    sizeof(keepalive.interval_seconds)) == 0 &&
         setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
#else
  (void)socket;
  (void)keepalive;
  return false;
#endif
}

void ShutDownBoth(int socket) { shutdown(socket, SHUT_RDWR); }

}  // namespace monitor::storage
