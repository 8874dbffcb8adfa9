// The listener on Windows: a check of the port, since gRPC listens there itself (see listener.h).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "common/text_windows.h"
#include "rpc/listener.h"

namespace monitor::rpc {
namespace {

// Windows Sockets for this process, started once and never stopped.
int StartWinsock() {
  static const int error = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return error;
}

}  // namespace

std::optional<int> Listener::ServicePort(const std::string& name) {
  // The entry lives in storage of the calling thread until its next lookup.
  const servent* found = getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

absl::StatusOr<std::unique_ptr<Listener>> Listener::Open(absl::string_view port_text) {
  const std::string text(port_text.data(), port_text.size());
  const std::string prefix = "listen tcp :" + text + ": ";
  if (int error = StartWinsock(); error != 0) {
    return absl::UnavailableError(prefix + "WSAStartup: " + SystemErrorText(error));
  }
  absl::StatusOr<int> port = ParsePort(text);
  if (!port.ok()) return port.status();

  // Dual stack where the system has IPv6, else IPv4 alone, as gRPC will listen.
  bool ipv6 = true;
  SOCKET probe = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (probe == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT) {
    ipv6 = false;
    probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  if (probe == INVALID_SOCKET) {
    return absl::UnavailableError(prefix + "socket: " + SystemErrorText(WSAGetLastError()));
  }
  auto fail = [&](const char* call) {
    const int error = WSAGetLastError();
    closesocket(probe);
    return absl::UnavailableError(prefix + call + ": " + SystemErrorText(error));
  };

  // Exclusive: the bind fails while any other socket holds the port, whatever its own options.
  BOOL on = TRUE;
  DWORD off = 0;
  if (setsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    return fail("setsockopt");
  }
  if (ipv6 && setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                         sizeof off) != 0) {
    return fail("setsockopt");
  }
  sockaddr_storage address = {};
  int length;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<u_short>(*port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(static_cast<u_short>(*port));
    length = sizeof(sockaddr_in);
  }
  if (bind(probe, reinterpret_cast<sockaddr*>(&address), length) != 0) return fail("bind");
  if (listen(probe, SOMAXCONN) != 0) return fail("listen");
  length = sizeof address;
  if (getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("getsockname");
  }
  const int bound = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // A socket that never accepted leaves nothing behind: the port is free again at once, for gRPC.
  closesocket(probe);
  return std::unique_ptr<Listener>(new Listener(-1, bound, ipv6));
}

Listener::~Listener() = default;

}  // namespace monitor::rpc
