/*
 * Wraps Winsock for non-blocking TCP: Listen opens the listening socket, Wait marks which sockets
 * are ready, Accept takes connections, and Receive and Send move bytes. Listen also starts
 * Winsock, which the other calls need. Accept makes each connection non-blocking, so Receive and
 * Send answer kWouldBlock instead of stalling, and the caller can go back to Wait.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "absl/status/status.h"
#include "metrics/socket.h"

namespace monitor::metrics::net {
namespace {

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

// `bound_port` is written only on success; with `port` 0 it tells the caller which port the system
// chose.
absl::StatusOr<Socket> Listen(const std::string& host, int port, int& bound_port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return absl::UnavailableError("WSAStartup failed");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return absl::InvalidArgumentError("unknown address");
  }
  const SOCKET socket = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    freeaddrinfo(found);
    return absl::UnavailableError("cannot open a socket");
  }
  // SO_EXCLUSIVEADDRUSE: a port another program listens at is refused.
  BOOL yes = TRUE;
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
  u_long non_blocking = 1;
  // The chain stops at the first failure. Non-blocking mode is set before listen, so an accept
  // with nothing pending returns at once.
  const bool bound = ioctlsocket(socket, FIONBIO, &non_blocking) == 0 &&
                     bind(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                     listen(socket, 128) == 0;
  // bind was the last user of the address list, so one call here serves success and failure alike.
  freeaddrinfo(found);
  sockaddr_storage address{};
  int length = sizeof address;
  if (!bound || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(socket);
    return absl::UnavailableError("cannot bind");
  }
  bound_port =
      ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return static_cast<Socket>(socket);
}

Socket Accept(Socket listener, bool& out_of_descriptors) {
  out_of_descriptors = false;
  const SOCKET socket = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    // kNoSocket alone is ambiguous; the flag separates a shortage of sockets or buffers from other
    // causes, such as no connection pending.
    out_of_descriptors = WSAGetLastError() == WSAEMFILE || WSAGetLastError() == WSAENOBUFS;
    return kNoSocket;
  }
  u_long non_blocking = 1;
  ioctlsocket(socket, FIONBIO, &non_blocking);
  return static_cast<Socket>(socket);
}

long Receive(Socket socket, char* data, size_t size) {
  const int got = recv(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
  // Zero is passed on as it is: for a non-zero `size` it means the peer has ended its side.
  if (got >= 0) return got;
  return WouldBlock() ? kWouldBlock : kFailed;
}

long Send(Socket socket, const char* data, size_t size) {
  const int sent = send(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
  if (sent >= 0) return sent;
  return WouldBlock() ? kWouldBlock : kFailed;
}

void Close(Socket socket) { closesocket(static_cast<SOCKET>(socket)); }

void Wait(std::vector<Watch>& watches, std::chrono::milliseconds timeout) {
  // WSAPoll refuses an entry that asks for nothing: those are left out.
  std::vector<WSAPOLLFD> polled;
  // Maps poll entries back to watches: if only watches 0 and 2 ask for something, `index` is {0,
  // 2} and the result of polled[1] goes to watches[2].
  std::vector<size_t> index;
  for (size_t i = 0; i < watches.size(); ++i) {
    watches[i].ready = false;
    if (!watches[i].read && !watches[i].write) continue;
    WSAPOLLFD entry{};
    entry.fd = static_cast<SOCKET>(watches[i].socket);
    entry.events = static_cast<short>((watches[i].read ? POLLRDNORM : 0) |
                                      (watches[i].write ? POLLWRNORM : 0));
    polled.push_back(entry);
    index.push_back(i);
  }
  // WSAPoll fails at once on an empty array, so the wait is slept through instead.
  if (polled.empty()) {
    Sleep(static_cast<DWORD>(timeout.count()));
    return;
  }
  const int count =
      WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), static_cast<INT>(timeout.count()));
  for (size_t k = 0; k < polled.size(); ++k) {
    // After a timeout (0) or an error (-1) nothing is ready. Otherwise an error or hang-up counts
    // as ready too, so the caller's next call on the socket meets it.
    watches[index[k]].ready = count > 0 && polled[k].revents != 0;
  }
}

}  // namespace monitor::metrics::net
