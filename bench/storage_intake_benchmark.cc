// Report storage benchmarks.
//
//   BM_BasisReportsThroughIntake  basis reports handed to the in-memory intake (the RPC layer
//                                 left out) and stored by it, with max-open-conns and
//                                 max-idle-conns 16 (and MONITOR_BENCH_BATCH_SIZE as the
//                                 intake's batch-size): stored rows per second. Needs
//                                 MONITOR_BENCH_PG_URI, a database with the report tables;
//                                 bench/storage_intake.sh provides one and runs pgbench on the
//                                 same INSERT next to it.
//   BM_PendingReportMemory        resident memory per report waiting for the database, while
//                                 monitor_basis is locked by another session (same variable).
//   BM_BuildStatements/...        the writers' own cost per report: statement text and values.

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "api/service.pb.h"
#include "benchmark/benchmark.h"
#include "common/environment.h"
#include "intake/memory_intake.h"
#include "intake/planner.h"
#include "storage/pool.h"

namespace monitor::intake {
namespace {

using storage::Pool;

// Used for both the open and the idle limit, so that the idle limit does not force connections
// closed between statements.
constexpr int kConnections = 16;

// Builds a report from its index alone, cycling through 1,000 hosts. For i = 1234 it gives
// host-234, a CPU figure of 12.5 + 34 = 46.5 and 30 + 2 = 32 connections.
service::BasisCurrentMonitor BasisReport(int i) {
  service::BasisCurrentMonitor report;
  report.set_sysno(absl::StrCat("host-", i % 1000));
  report.set_cputotalpercent(12.5 + i % 50);
  report.set_connections(30 + i % 7);
  report.set_loadavg1(0.5);
  report.set_loadavg5(0.25);
  report.set_loadavg15(0.125);
  report.set_time("2024-07-24T14:01:40+08:00");
  return report;
}

void BM_BasisReportsThroughIntake(benchmark::State& state) {
  const std::optional<std::string> uri = EnvironmentVariable("MONITOR_BENCH_PG_URI");
  if (!uri.has_value()) {
    state.SkipWithError("MONITOR_BENCH_PG_URI is not set (run bench/storage_intake.sh)");
    return;
  }
  Pool pool(*uri);
  pool.SetMaxOpenConns(kConnections);
  pool.SetMaxIdleConns(kConnections);
  // Checked before the timed loop, so an unreachable database is reported as an error and not
  // measured.
  if (absl::Status pinged = pool.Ping(); !pinged.ok()) {
    state.SkipWithError(std::string(pinged.message()).c_str());
    return;
  }
  // MONITOR_BENCH_BATCH_SIZE: the intake's batch-size (absent: one statement per report).
  MemoryIntakeOptions options;
  if (std::optional<std::string> batch = EnvironmentVariable("MONITOR_BENCH_BATCH_SIZE")) {
    // atoi gives 0 for text that is not a number. Negative values are raised to 0 before the cast,
    // since -1 as a size_t would become a huge batch size.
    options.batch_size = static_cast<size_t>(std::max(0, std::atoi(batch->c_str())));
  }
  // Declared after the pool it uses, so it is destroyed first.
  MemoryIntake executor(pool, options);
  const int reports = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < reports; ++i) {
      executor.Accept(BasisReport(i), [](absl::Status, intake::AfterAnswer) {});
    }
    // The wait is inside the timed loop, so the time covers the storing and not just the queueing.
    executor.WaitIdle(absl::InfiniteDuration());
  }
  // The library divides this total by the elapsed time, which is wall time because of UseRealTime:
  // 100,000 reports in 2 seconds show as 50,000.
  state.counters["rows_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * reports, benchmark::Counter::kIsRate);
}
// One iteration already handles 100,000 reports, so the count is fixed instead of left to the
// library to raise.
BENCHMARK(BM_BasisReportsThroughIntake)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The first two fields of statm are the total and the resident size, both in pages, hence the
// multiplication: 2,560 pages of 4,096 bytes are 10,485,760 bytes. If the file cannot be read, the
// result is 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Holds a table lock so that inserts wait and reports pile up, then divides the growth in resident
// memory by the number still pending.
void BM_PendingReportMemory(benchmark::State& state) {
  const std::optional<std::string> uri = EnvironmentVariable("MONITOR_BENCH_PG_URI");
  if (!uri.has_value()) {
    state.SkipWithError("MONITOR_BENCH_PG_URI is not set (run bench/storage_intake.sh)");
    return;
  }
  Pool pool(*uri);
  pool.SetMaxOpenConns(kConnections);
  pool.SetMaxIdleConns(kConnections);
  // MONITOR_BENCH_BATCH_SIZE: the intake's batch-size (absent: one statement per report).
  MemoryIntakeOptions options;
  if (std::optional<std::string> batch = EnvironmentVariable("MONITOR_BENCH_BATCH_SIZE")) {
    options.batch_size = static_cast<size_t>(std::max(0, std::atoi(batch->c_str())));
  }
  MemoryIntake executor(pool, options);
  const int reports = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A connection of its own, outside the pool, so the lock holder takes none of the pool's
    // connections.
    PGconn* holder = PQconnectdb(uri->c_str());
    // The lock lasts until the transaction ends, so BEGIN is needed to keep it past this call.
    // ACCESS EXCLUSIVE conflicts with the lock an INSERT takes.
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE monitor_basis IN ACCESS EXCLUSIVE MODE"));
    // Read after the holder has connected, so that its memory stays out of the difference.
    int64_t before = ResidentBytes();
    for (int i = 0; i < reports; ++i) {
      executor.Accept(BasisReport(i), [](absl::Status, intake::AfterAnswer) {});
    }
    // Read while the lock is still held, before the waiting reports can be stored and freed.
    int64_t after = ResidentBytes();
    state.counters["bytes_per_pending_report"] =
        static_cast<double>(after - before) / static_cast<double>(executor.Pending());
    // This releases the table and must come before WaitIdle, which has no time limit and would
    // otherwise wait on the blocked inserts.
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    executor.WaitIdle(absl::InfiniteDuration());
  }
}
// A single iteration, because memory the allocator keeps from an earlier one would be reused and
// make the growth look smaller.
BENCHMARK(BM_PendingReportMemory)->Arg(100000)->Iterations(1)->UseRealTime();

// The vector is reused across iterations: clear destroys the statements but keeps the capacity, so
// regrowing the array is not measured again each time.
void BuildStatementsOf(benchmark::State& state, const Report& report) {
  WriterContext context;
  std::vector<storage::Statement> statements;
  for (auto _ : state) {
    statements.clear();
    BuildStatements(report, context, &statements);
    benchmark::DoNotOptimize(statements.data());
  }
}

void BM_BuildStatements_Basis(benchmark::State& state) { BuildStatementsOf(state, BasisReport(1)); }
BENCHMARK(BM_BuildStatements_Basis);

// The benchmark's argument sets the number of disks; the report is complete before timing begins.
void BM_BuildStatements_Disks(benchmark::State& state) {
  service::DiskCurrentMonitor report;
  report.set_sysno("host-1");
  report.set_time("2024-07-24T14:01:40+08:00");
  for (int i = 0; i < state.range(0); ++i) {
    service::MonitorCurrentDiskInfo* disk = report.add_disklist();
    disk->set_mountpoint(absl::StrCat("/mnt/disk", i));
    disk->set_total(500107862016);
    disk->set_used(123456789012);
    disk->set_readcount(1234567);
    disk->set_writecount(7654321);
    disk->set_readbytes(98765432101.0);
    disk->set_writebytes(12345678901.0);
    disk->set_readtime(4567);
    disk->set_writetime(8910);
  }
  BuildStatementsOf(state, report);
}
BENCHMARK(BM_BuildStatements_Disks)->Arg(4);

}  // namespace
}  // namespace monitor::intake

BENCHMARK_MAIN();
