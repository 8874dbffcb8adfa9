// build/monitor-server: the monitoring collection server, its installer and its controller.
#include <string>
#include <vector>

#include "common/memory.h"
#include "host/entry.h"
#include "host/program.h"
#include "rpc/tls_credentials.h"

int main(int argc, char** argv) {
  monitor::TuneAllocator();
  // Before any thread exists: the environment that the gRPC runtime reads once.
  monitor::rpc::SetTransportDefaults();
  monitor::rpc::SkipLockCycleChecks();
  monitor::host::program program;
  return monitor::host::Main(std::vector<std::string>(argv, argv + argc), program);
}
