#pragma once

namespace monitor::storage {

// Whether the connected socket `socket` (a database connection's, from PQsocket) has something
// waiting, without waiting for it: data, the peer's close, or an error. False also when the check
// itself fails. One implementation per platform (socket_ready_posix.cc, *_windows.cc).
bool SocketReadyNow(int socket);

}  // namespace monitor::storage
