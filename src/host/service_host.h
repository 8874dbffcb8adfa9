#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/result.h"

namespace monitor::host {

// What the service manager is told about the service, handed to the service host once.
struct ServiceDescription {
  std::string name;
  std::string display_name;
  std::string description;
  // Variables the installed service receives in its environment, as key and value.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The callbacks the service host calls. Start and Stop may be called from a thread of the
// service host's own (the service manager's control thread on Windows).
class Program {
 public:
  virtual ~Program() = default;
  // Launches the server on a task of its own and returns at once.
  virtual Result Start() = 0;
  // Ends the process through EndProcess; never returns.
  [[noreturn]] virtual void Stop() = 0;
};

// The platform's service manager (Windows Service Control Manager, systemd on Linux) as seen by
// the entry point. Called from the main thread only.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  virtual Result Install() = 0;
  virtual Result Uninstall() = 0;
  virtual Result Start() = 0;
  virtual Result Stop() = 0;
  // Runs the program: under the service manager when it started this process, else
  // interactively until the console interrupt. Returns only with an error; otherwise the process
  // ends inside Program::Stop.
  virtual Result Run() = 0;
};

// Creates the platform's service host for `program`, which must outlive it. On failure returns
// null and sets `error`.
std::unique_ptr<ServiceHost> NewServiceHost(Program& program, ServiceDescription description,
                                            Result& error);

// Ends the process with `exit_code` at once, without running destructors. When the service
// manager runs this process, it is first told that the service has stopped with that code.
// Safe to call from any thread.
[[noreturn]] void EndProcess(int exit_code);

}  // namespace monitor::host
