// The cost of one log entry, and of one rotation of the log file.
//
//   build/bench/logging_benchmark
//
// Files go to a fresh folder under /tmp (removed at the end); standard output is /dev/null.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <source_location>
#include <string>

#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "common/clock.h"
#include "common/testing/temp_directory.h"
#include "logging/line_format.h"
#include "logging/logging.h"
#include "logging/rotating_file.h"

namespace monitor::logging {
namespace {

using ScratchFolder = test::TempDirectory;

constexpr char kMessage[] =
    "insert monitor_basis: connection refused{\"sysNo\":\"host-17\",\"cpuUsage\":12.5}";

void BM_LineFormat(benchmark::State& state) {
  const absl::TimeZone zone = absl::LocalTimeZone();
  const std::source_location where = std::source_location::current();
  std::string line;
  for (auto _ : state) {
    line.clear();
    AppendLine(line, absl::Now(), zone, Level::kInfo, where, kMessage);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LineFormat);

// One Info entry: format, write to logs/app.log, write to standard output (/dev/null).
void BM_InfoEntryToFile(benchmark::State& state) {
  ScratchFolder folder;
  const int null_fd = ::open("/dev/null", O_WRONLY);
  LoggerOptions options;
  options.stdout_fd = null_fd;
  options.file = LogFileSet{.directory = folder.path() + "/logs"};
  Logger logger(options);
  const std::source_location where = std::source_location::current();
  for (auto _ : state) logger.Log(Level::kInfo, where, kMessage);
  state.SetItemsProcessed(state.iterations());
  logger.WaitForCleanup();
  ::close(null_fd);
}
BENCHMARK(BM_InfoEntryToFile)->ThreadRange(1, 4)->UseRealTime();

// One rotation under the file's lock: close, rename to the backup name, create. Every write
// fills the file, so each one rotates first. Compression runs on the cleanup thread meanwhile.
void BM_Rotation(benchmark::State& state) {
  ScratchFolder folder;
  const std::string line(4096, 'x');
  RotatingFile file(LogFileSet{.directory = folder.path()}, Clock::Real(),
                    static_cast<int64_t>(line.size()));
  file.Write(line).IgnoreError();
  for (auto _ : state) file.Write(line).IgnoreError();
  state.SetItemsProcessed(state.iterations());
  file.WaitForCleanup();
}
BENCHMARK(BM_Rotation);

}  // namespace
}  // namespace monitor::logging

BENCHMARK_MAIN();
