// The JSON log form of a realistic disk report: 16 disks with every field set.
#include <string>

#include "api/service.pb.h"
#include "benchmark/benchmark.h"
#include "intake/json_log_form.h"

namespace {

// The values depend only on the disk's index, so each run formats the same report.
service::DiskCurrentMonitor DiskReport() {
  service::DiskCurrentMonitor report;
  report.set_sysno("host-0042.dc1.example.com");
  report.set_time("2026-12-16T21:12:27.123+08:00");
  for (int i = 0; i < 16; ++i) {
    service::MonitorCurrentDiskInfo* disk = report.add_disklist();
    disk->set_mountpoint("/mnt/data" + std::to_string(i));
    disk->set_total(2000398934016ULL + i);
    // The product is taken before the remainder, which keeps used below total. For i = 1,
    // 2469135780246 wraps to 468736846230.
    disk->set_used(1234567890123ULL * (i + 1) % 2000398934016ULL);
    disk->set_readcount(123456789.0 + i);
    disk->set_writecount(98765432.0 * (i + 1));
    disk->set_readbytes(5.123456789e12 / (i + 1));
    disk->set_writebytes(0.75 * (i + 1));
    disk->set_readtime(1234567ULL * i);
    disk->set_writetime(7654321ULL * i);
  }
  return report;
}

// The report is built once, outside the loop, so only the formatting is timed.
void BM_JsonLogFormDiskReport(benchmark::State& state) {
  const service::DiskCurrentMonitor report = DiskReport();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = monitor::intake::JsonLogForm(report);
    benchmark::DoNotOptimize(json);
    // Throughput is counted in bytes of JSON produced, not in bytes of the protobuf message.
    bytes += json->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonLogFormDiskReport);

}  // namespace

BENCHMARK_MAIN();
