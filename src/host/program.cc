#include "host/program.h"

#include <optional>

#include "absl/time/clock.h"
#include "common/console.h"
#include "logging/logger.h"

namespace monitor::host {

program::~program() {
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
  std::optional<size_t> left = running_.StopAndDrain(kStopGrace);
  if (!left.has_value()) {
    // Another Stop is ending the process.
    while (true) absl::SleepFor(absl::Hours(1));
  }
  if (*left > 0) {
    logging::Error("stopped with ", *left, " accepted reports not yet written: the ",
                   absl::FormatDuration(kStopGrace), " grace for pending writes ran out");
  }
  EndProcess(1);
}

}  // namespace monitor::host
