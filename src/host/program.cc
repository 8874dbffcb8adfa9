/*
 * Runs the start-up sequence on its own thread and ends the process on Stop; both work on
 * running_.
 */
#include "host/program.h"

#include "absl/time/clock.h"
#include "common/console.h"

namespace monitor::host {

program::~program() {
  // Destroying a std::thread that is still joinable would call std::terminate.
  if (startup_.joinable()) startup_.detach();
}

Result program::Start() {
  PrintLine("Service started");
  run();
  return Result::Ok();
}

void program::run() {
  startup_ = std::thread([this] { DoMain(running_); });
}

void program::Stop() {
  PrintLine("Service stopped");
  if (!running_.StopAndDrain(kStopGrace)) {
    // Another Stop is ending the process.
    while (true) absl::SleepFor(absl::Hours(1));
  }
  EndProcess(1);
}

}  // namespace monitor::host
