/*
 * Writes the address of a socket's far end in gRPC's text form, and shuts sockets down.
 * PeerConnections uses that text as its table's key and looks calls up by gRPC's own, so a
 * difference in spelling would keep a call from finding its registered socket.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "rpc/peer_connections.h"

namespace monitor::rpc {

std::string PeerConnections::PeerOfSocket(int fd) {
  sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return std::string("ipv4:") + text + ":" + std::to_string(ntohs(in4->sin_port));
  }
  if (address.ss_family != AF_INET6) return "";
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  const int port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    return std::string("ipv4:") + text + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  // gRPC escapes the brackets, and the % of a zone, as in a URI.
  std::string peer = std::string("ipv6:%5B") + text;
  // For fe80::1 on eth0 the result starts "ipv6:%5Bfe80::1%25eth0"; the number stands in when the
  // interface has no name.
  if (in6->sin6_scope_id != 0) {
    char zone[IF_NAMESIZE] = {};
    peer += "%25";
    peer += ::if_indextoname(in6->sin6_scope_id, zone) != nullptr
                ? std::string(zone)
                : std::to_string(in6->sin6_scope_id);
  }
  return peer + "%5D:" + std::to_string(port);
}

// The descriptor stays open, since gRPC owns it and will close it itself.
void PeerConnections::ShutDownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace monitor::rpc
