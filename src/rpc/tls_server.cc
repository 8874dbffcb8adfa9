#include "rpc/tls_server.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "grpc/grpc.h"

namespace monitor::rpc {
namespace {

// `duration` as gRPC's integer milliseconds: at least 1, at most INT_MAX (some 24 days).
int Milliseconds(absl::Duration duration) {
  return static_cast<int>(std::clamp<int64_t>(absl::ToInt64Milliseconds(duration), 1, INT_MAX));
}

}  // namespace

void TlsServer::AddConnectionOptions(const ConnectionOptions& connections,
                                     grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_TSI_MAX_FRAME_SIZE, kMaxTlsRecord);
  if (connections.max_age != absl::InfiniteDuration()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, Milliseconds(connections.max_age));
  }
  if (connections.max_age_grace != absl::InfiniteDuration()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                               Milliseconds(connections.max_age_grace));
  }
}

}  // namespace monitor::rpc
