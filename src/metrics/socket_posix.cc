/*
 * Implements the endpoint's socket calls with non-blocking POSIX sockets and poll. Listen resolves
 * the address and opens the listener, Accept hands out connections, and Receive and Send report
 * "would block" apart from failure so that the loop knows when to go back to Wait. Calls
 * interrupted by a signal are retried, except in Wait, which returns early with nothing marked
 * ready.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "absl/status/status.h"
#include "metrics/socket.h"

namespace monitor::metrics::net {

absl::StatusOr<Socket> Listen(const std::string& host, int port, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name lookup is needed.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return absl::InvalidArgumentError("unknown address");
  }
  // The first address found is the one used. Setting both flags at creation leaves no moment in
  // which another thread's fork and exec could inherit the descriptor.
  const int socket = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    freeaddrinfo(found);
    return absl::UnavailableError(std::strerror(errno));
  }
  const int yes = 1;
  // Without this, a restart could be refused the port while old connections linger in TIME_WAIT.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool bound =
      bind(socket, found->ai_addr, found->ai_addrlen) == 0 && listen(socket, 128) == 0;
  const int error = errno;
  freeaddrinfo(found);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Asking the socket for its address is what reveals the port the system chose when `port` is 0.
  if (!bound || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(socket);
    return absl::UnavailableError(std::strerror(error));
  }
  // The port's place depends on the address family, and it is stored in network byte order.
  bound_port =
      ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return socket;
}

Socket Accept(Socket listener, bool& out_of_descriptors) {
  out_of_descriptors = false;
  while (true) {
    const int socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) return socket;
    // An aborted connection is gone from the queue, so the next one is tried instead of reporting
    // that none waits.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // These errors can leave the connection queued and the listener readable, so a caller that
    // simply waited again could spin; the flag lets it tell this from an empty queue.
    out_of_descriptors = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    return kNoSocket;
  }
}

long Receive(Socket socket, char* data, size_t size) {
  while (true) {
    const ssize_t got = recv(socket, data, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

long Send(Socket socket, const char* data, size_t size) {
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the process. The count sent may be less than `size`, and the caller has to go on
    // from there.
    const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

void Close(Socket socket) { close(socket); }

void Wait(std::vector<Watch>& watches, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled(watches.size());
  for (size_t i = 0; i < watches.size(); ++i) {
    // Entry i of `polled` mirrors watch i. poll ignores negative descriptors, so a watch left at
    // kNoSocket is not marked ready.
    polled[i].fd = watches[i].socket;
    polled[i].events =
        static_cast<short>((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0));
  }
  const int count = poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
  for (size_t i = 0; i < watches.size(); ++i) {
    // poll reports errors and hang-ups even when no event was asked for, so a watch with neither
    // flag set can become ready. On a timeout or a failed poll, all are marked not ready, which
    // also clears marks from an earlier call.
    watches[i].ready = count > 0 && polled[i].revents != 0;
  }
}

}  // namespace monitor::metrics::net
