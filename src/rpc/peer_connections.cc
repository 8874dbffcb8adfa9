#include "rpc/peer_connections.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/strings/string_view.h"
#include "grpc/grpc.h"
#include "grpc/grpc_security.h"
#include "grpc/support/alloc.h"

namespace monitor::rpc {
namespace {

// Most connections kept where none can be told gone (no sockets known): past it, all are
// forgotten and read again at their next call.
constexpr size_t kMostUnswept = 65536;

}  // namespace

void PeerConnections::Opened(int fd) {
  auto connection = std::make_shared<Connection>();
  connection->peer = PeerOfSocket(fd);
  if (connection->peer.empty()) return;
  connection->fd = fd;
  absl::MutexLock lock(&mu_);
  by_peer_.insert_or_assign(connection->peer, std::move(connection));
  if (by_peer_.size() >= sweep_at_) ForgetGoneLocked();
}

std::shared_ptr<PeerConnections::Connection> PeerConnections::Of(grpc::ServerContextBase& context) {
  grpc_auth_context* auth_context = grpc_call_auth_context(context.c_call());
  if (auth_context == nullptr) return nullptr;
  // gRPC's own copy of the address, looked up as it is (ServerContextBase::peer() copies it
  // again).
  const std::unique_ptr<char, void (*)(void*)> peer_text(grpc_call_get_peer(context.c_call()),
                                                         &gpr_free);
  const absl::string_view peer(peer_text != nullptr ? peer_text.get() : "");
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
  connection->peer = std::string(peer);
  connection->handshake = auth_context;
  connection->certificate = ReadPeerCertificate(auth_context);
  grpc_auth_context_release(auth_context);
  certificates_read_.fetch_add(1, std::memory_order_relaxed);
  if (connection->certificate == nullptr) return nullptr;
  absl::MutexLock lock(&mu_);
  auto [it, inserted] = by_peer_.try_emplace(connection->peer, connection);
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
  absl::MutexLock lock(&mu_);
  // The socket may have gone with its connection, and its number gone to another since.
  if (connection.fd >= 0 && PeerOfSocket(connection.fd) == connection.peer) {
    ShutDownSocket(connection.fd);
  }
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
  for (auto it = by_peer_.begin(); it != by_peer_.end();) {
    const Connection& connection = *it->second;
    if (connection.fd < 0 || PeerOfSocket(connection.fd) != connection.peer) {
      by_peer_.erase(it++);
    } else {
      ++it;
    }
  }
  sweep_at_ = std::max<size_t>(256, by_peer_.size() * 2);
}

}  // namespace monitor::rpc
