// build/monitor-server on Windows. wmain receives the command line as UTF-16 (the narrow argv of
// main is in the ANSI code page), handed to the entry point as UTF-8.
#include "host/entry.h"
#include "host/program.h"
#include "host/service_host_windows.h"
#include "rpc/tls_credentials.h"

int wmain(int argc, wchar_t** argv) {
  // Before any thread exists: the environment that the gRPC runtime reads once.
  monitor::rpc::SetTransportDefaults();
  monitor::rpc::SkipLockCycleChecks();
  monitor::host::program program;
  return monitor::host::Main(monitor::host::Utf8Arguments(argc, argv), program);
}
