#pragma once

// gRPC's executor, as far as the server uses it (see transport_work.h). gRPC declares the class in
// a header it does not install; the library exports these functions, which src/rpc/CMakeLists.txt
// checks by linking them.
namespace grpc_core {
class Executor {
 public:
  static void SetThreadingDefault(bool enable);
  static bool IsThreadedDefault();
};
}  // namespace grpc_core
