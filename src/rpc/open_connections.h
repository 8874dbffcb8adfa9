#pragma once

#include <string>

#include "absl/container/flat_hash_set.h"

namespace monitor::rpc {

// The peer addresses ("ipv4:127.0.0.1:5000", as a call's peer names them) of every connection the
// process's gRPC servers hold open now, as gRPC's own registry of its connections (channelz)
// lists them. Costs a walk over every connection, a hundred at a time, under the registry's lock
// for each hundred: for pages that people ask for, not for the report path. Thread-safe.
absl::flat_hash_set<std::string> OpenConnectionPeers();

}  // namespace monitor::rpc
