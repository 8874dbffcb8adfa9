// What counting costs one report on the server's path, with the threads that answer and write
// reports updating the same instruments at once: the received counter (rpc), the pending figures
// and the clock at submission, then at the write the batch and commit-time histograms, the
// written counter and the pending figures again (the in-memory intake).
#include <chrono>

#include "benchmark/benchmark.h"
#include "metrics/server_metrics.h"

namespace monitor::metrics {
namespace {

// Shared by the benchmark's threads, as the server's are by its threads.
Registry registry;
const ServerMetrics metrics(registry);

void BM_CountOneReport(benchmark::State& state) {
  const ReportInstruments& kind = metrics.report(2);  // basis
  const IntakeInstruments& intake = metrics.intake();
  for (auto _ : state) {
    kind.received.Increment();
    const auto accepted = std::chrono::steady_clock::now();
    intake.pending_reports.Add(1);
    intake.pending_bytes.Add(64);
    intake.batch_reports.Observe(1);
    kind.written.Increment();
    intake.commit_seconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - accepted).count());
    intake.pending_reports.Add(-1);
    intake.pending_bytes.Add(-64);
  }
}
BENCHMARK(BM_CountOneReport)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace monitor::metrics

BENCHMARK_MAIN();
