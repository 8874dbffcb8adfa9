#include <string>

#include "rpc/peer_connections.h"

namespace monitor::rpc {

// gRPC accepts the connections itself on Windows: no socket of the program's is known.
std::string PeerConnections::PeerOfSocket(int) { return ""; }

void PeerConnections::ShutDownSocket(int) {}

}  // namespace monitor::rpc
