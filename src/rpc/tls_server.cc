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
  // No bandwidth probing: HTTP/2 would send a ping with the first data a connection receives
  // after a pause, to size its flow-control window, and set a timer for the next. An agent's
  // report comes after a pause every time, so each cost a ping, its ack and a wake-up of gRPC's
  // timer thread, a fifth of the processor time of a report at a fleet's pace; and reports of a
  // few hundred bytes never fill the window the probe would grow (64 KiB per call).
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  if (connections.max_age != absl::InfiniteDuration()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, Milliseconds(connections.max_age));
  }
  if (connections.max_age_grace != absl::InfiniteDuration()) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS,
                               Milliseconds(connections.max_age_grace));
  }
}

}  // namespace monitor::rpc
