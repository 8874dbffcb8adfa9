#include "rpc/transport_work.h"

#ifdef MONITOR_GRPC_EXECUTOR_SWITCH
// gRPC's own declaration is in a header it does not install; the library exports the class's
// functions (CMakeLists.txt checks that they link).
namespace grpc_core {
class Executor {
 public:
  static void SetThreadingDefault(bool enable);
  static bool IsThreadedDefault();
};
}  // namespace grpc_core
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
