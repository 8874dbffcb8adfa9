#pragma once

#include <string>
#include <vector>

#include "host/service_host.h"

namespace monitor::host {

inline constexpr char kVersion[] = "0.1.0";
inline constexpr char kServiceName[] = "monitor-server";
// The environment variable that names the base directory.
inline constexpr char kBaseDirectoryVariable[] = "KELVRA_MONITOR_SERVER_PATH";

// The service as the service manager sees it: name, display name, description, and one
// environment entry carrying KELVRA_MONITOR_SERVER_PATH as found in this process (empty when
// unset), not the resolved base directory.
ServiceDescription MakeServiceDescription();

// The process entry: parses the options of `args` (args[0] is the program path as invoked),
// answers -v, resolves the base directory, and then either performs the control word in args[1]
// (install, uninstall, start, stop) or runs `program` through the platform's service host.
// Returns the exit status when the process is to end here; while the program runs, the process
// ends inside Program::Stop instead. Call from the main thread, once.
int Main(const std::vector<std::string>& args, Program& program);

}  // namespace monitor::host
