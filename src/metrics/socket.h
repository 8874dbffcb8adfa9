#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

// The few socket calls of the HTTP endpoint's loop, one implementation for POSIX and one for
// Windows. Every socket is non-blocking. Any thread may call them, one thread per socket.
namespace monitor::metrics::net {

#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
#else
using Socket = int;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

// A listening TCP socket at `host` (an address or a name) and `port` (0: one the system chooses),
// with SO_REUSEADDR and without SO_REUSEPORT, so that a port in use is refused. Sets
// `bound_port` to the port it listens at.
absl::StatusOr<Socket> Listen(const std::string& host, int port, int& bound_port);

// A waiting connection, or kNoSocket when none waits. `out_of_descriptors` is set when one waits
// but the process (or the system) has no descriptor left for it.
Socket Accept(Socket listener, bool& out_of_descriptors);

// Results of Receive and Send besides a count of bytes (Receive's 0: the peer closed).
inline constexpr long kWouldBlock = -1;
inline constexpr long kFailed = -2;
long Receive(Socket socket, char* data, size_t size);
long Send(Socket socket, const char* data, size_t size);

void Close(Socket socket);

struct Watch {
  Socket socket = kNoSocket;
  bool read = false;   // wake when it can be read (or has closed)
  bool write = false;  // wake when it can be written
  bool ready = false;  // set by Wait: what was asked for, or an error or hang-up, happened
};

// Waits until a watched socket is ready or `timeout` has passed, and marks the ready ones.
void Wait(std::vector<Watch>& watches, std::chrono::milliseconds timeout);

}  // namespace monitor::metrics::net
