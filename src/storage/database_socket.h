#pragma once

#include <cstdint>

namespace monitor::storage {

// The few things the connection does with a database connection's socket (`socket`, from
// PQsocket) beside libpq. One implementation per platform (database_socket_posix.cc,
// database_socket_windows.cc); where the system has no such control the call does nothing and
// says so.

// Whether the socket has something waiting, without waiting for it: data, the peer's close, or
// an error. False also when the check itself fails.
bool SocketReadyNow(int socket);

enum class SocketWait { kReady, kTimedOut, kFailed };

// Waits up to `timeout_ms` for the socket to become readable (as its low-water mark counts), to
// be closed by the peer, or to fail. A wait cut short by a signal counts as ready: the caller
// reads, finds nothing complete, and waits again.
SocketWait WaitReadable(int socket, int timeout_ms);

// Holds back (`on`) or pushes out (`!on`) the socket's partial packets. False when the socket
// cannot be corked (not TCP, or no such control on this system).
bool SetCorked(int socket, bool on);

// Asks the system to report the socket readable only once `bytes` bytes are waiting. False when
// the system refuses.
bool SetReceiveLowWater(int socket, int bytes);

// How long ago anything (data, or an acknowledgement of what was sent, keepalive probes
// included) last arrived on the TCP connection of `socket`, in milliseconds; -1 when the system
// cannot tell (not TCP, or no such information on this system).
int64_t MillisecondsSinceHeard(int socket);

// The socket's TCP keepalive probing: on or off, the idle seconds before the first probe and the
// seconds between probes.
struct Keepalive {
  bool on = false;
  int idle_seconds = 0;
  int interval_seconds = 0;
};
// False when the system cannot read or set them.
bool GetKeepalive(int socket, Keepalive* keepalive);
bool SetKeepalive(int socket, const Keepalive& keepalive);

// Ends both directions of the connection; the descriptor stays open for its owner to close. A
// thread blocked on the socket wakes and finds the connection ended.
void ShutDownBoth(int socket);

}  // namespace monitor::storage
