/*
 * Turns off the threads of gRPC's executor and reports the state read back from it; built without
 * MONITOR_GRPC_EXECUTOR_SWITCH, it changes nothing and reports false.
 */
#include "rpc/transport_work.h"

#ifdef MONITOR_GRPC_EXECUTOR_SWITCH
#include "rpc/grpc_executor.h"
#endif

namespace monitor::rpc {

bool KeepTransportWorkOnPollers() {
#ifdef MONITOR_GRPC_EXECUTOR_SWITCH
  if (grpc_core::Executor::IsThreadedDefault()) grpc_core::Executor::SetThreadingDefault(false);
#endif
  return TransportWorkStaysOnPollers();
}

bool TransportWorkStaysOnPollers() {
#ifdef MONITOR_GRPC_EXECUTOR_SWITCH
  return !grpc_core::Executor::IsThreadedDefault();
#else
  return false;
#endif
}

}  // namespace monitor::rpc
