#include "rpc/peer_connections.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <utility>

#include "grpc/grpc_security.h"

namespace monitor::rpc {
namespace {

// Most connections kept where none can be told gone (no sockets known): past it, all are
// forgotten and read again at their next call.
constexpr size_t kMostUnswept = 65536;

#ifndef _WIN32
// The address of the other end of `fd` as gRPC writes a peer: "ipv4:1.2.3.4:5" (IPv4-mapped IPv6
// addresses as IPv4), "ipv6:%5B::1%5D:5"; empty when it has none.
std::string PeerText(int fd) {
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
  if (in6->sin6_scope_id != 0) {
    char zone[IF_NAMESIZE] = {};
    peer += "%25";
    peer += ::if_indextoname(in6->sin6_scope_id, zone) != nullptr
                ? std::string(zone)
                : std::to_string(in6->sin6_scope_id);
  }
  return peer + "%5D:" + std::to_string(port);
}
#endif

}  // namespace

void PeerConnections::Opened(int fd) {
#ifndef _WIN32
  auto connection = std::make_shared<Connection>();
  connection->peer = PeerText(fd);
  if (connection->peer.empty()) return;
  connection->fd = fd;
  absl::MutexLock lock(&mu_);
  by_peer_.insert_or_assign(connection->peer, std::move(connection));
  if (by_peer_.size() >= sweep_at_) ForgetGoneLocked();
#else
  (void)fd;
#endif
}

std::shared_ptr<PeerConnections::Connection> PeerConnections::Of(grpc::ServerContextBase& context) {
  grpc_auth_context* auth_context = grpc_call_auth_context(context.c_call());
  if (auth_context == nullptr) return nullptr;
  const std::string peer = context.peer();
  {
    absl::ReaderMutexLock lock(&mu_);
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end() && it->second->handshake == auth_context &&
        it->second->certificate != nullptr) {
      grpc_auth_context_release(auth_context);
      return it->second;
    }
  }
  auto connection = std::make_shared<Connection>();
  connection->peer = peer;
  connection->handshake = auth_context;
  connection->certificate = ReadPeerCertificate(auth_context);
  grpc_auth_context_release(auth_context);
  certificates_read_.fetch_add(1, std::memory_order_relaxed);
  if (connection->certificate == nullptr) return nullptr;
  absl::MutexLock lock(&mu_);
  auto [it, inserted] = by_peer_.try_emplace(peer, connection);
  if (!inserted) {
    Connection& known = *it->second;
    // Another call of the same connection got here first: use what it read.
    if (known.handshake == connection->handshake && known.certificate != nullptr) return it->second;
    connection->fd = known.fd;  // registered by Opened, for this connection
    it->second = connection;
  }
  if (by_peer_.size() >= kMostUnswept && connection->fd < 0) by_peer_.clear();
  return connection;
}

void PeerConnections::Close(Connection& connection) {
  connection.refused.store(true);
#ifndef _WIN32
  absl::MutexLock lock(&mu_);
  // The socket may have gone with its connection, and its number gone to another since.
  if (connection.fd >= 0 && PeerText(connection.fd) == connection.peer) {
    ::shutdown(connection.fd, SHUT_RDWR);
  }
#endif
}

std::vector<std::shared_ptr<PeerConnections::Connection>> PeerConnections::WithCertificates() {
  std::vector<std::shared_ptr<Connection>> known;
  absl::ReaderMutexLock lock(&mu_);
  for (const auto& [peer, connection] : by_peer_) {
    if (connection->certificate != nullptr) known.push_back(connection);
  }
  return known;
}

void PeerConnections::ForgetGoneLocked() {
#ifndef _WIN32
  for (auto it = by_peer_.begin(); it != by_peer_.end();) {
    const Connection& connection = *it->second;
    if (connection.fd < 0 || PeerText(connection.fd) != connection.peer) {
      by_peer_.erase(it++);
    } else {
      ++it;
    }
  }
#endif
  sweep_at_ = std::max<size_t>(256, by_peer_.size() * 2);
}

}  // namespace monitor::rpc
