#pragma once

#include <thread>

#include "host/service_host.h"
#include "host/startup.h"

namespace monitor::host {

// The callbacks the service host calls: Start launches the start-up sequence on a task of its
// own, Stop ends the process. Start and Stop may come from a thread of the service host's own;
// Stop may come at any moment, also while the start-up sequence runs.
class program final : public Program {
 public:
  program() = default;
  ~program() override;
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Prints "Service started" and starts DoMain through run; returns success at once.
  Result Start() override;

  // Prints "Service stopped"; stops taking calls and waits up to kStopGrace for the writes of
  // reports already answered "ok" (logging one Error line with the number left, if any); then
  // ends the process with status 1.
  [[noreturn]] void Stop() override;

 private:
  // Starts the start-up task.
  void run();

  RunningServer running_;
  // The start-up task. It lives as long as the process, which always ends through EndProcess
  // while it runs, so it is never joined.
  std::thread startup_;
};

}  // namespace monitor::host
