// What the spool costs: appends per second from 1, 8 and 64 threads (group commit: the threads'
// appends share syncs), the cost of one write and sync on this disk (the floor under one
// append), handing records out and marking them done, and opening a large spool.
//
//   build/bench/spool_benchmark
//
// The spool lives in a fresh folder under the system's temporary folder (TMPDIR; removed at the
// end): point TMPDIR at the disk the spool will use, since a sync costs what that disk makes it.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "benchmark/benchmark.h"
#include "common/testing/temp_directory.h"
#include "spool/spool.h"
#include "spool/spool_file.h"

namespace monitor::spool {
namespace {

using ScratchFolder = test::TempDirectory;

constexpr int kTakesForBenchmark = 50;

// About the size of one encoded report.
const std::string kPayload(300, 'r');

// Appends a record and returns once it is synced, giving answers of other records meanwhile, as
// the server's threads do between calls.
absl::Status AppendHelping(Spool& spool, uint8_t kind, const std::string& payload) {
  absl::Status status;
  absl::Notification appended;
  spool.AppendThen(kind, payload, [&](absl::StatusOr<uint64_t> position) {
    status = position.status();
    appended.Notify();
  });
  do {
    spool.HelpAnswer();
  } while (!appended.WaitForNotificationWithTimeout(absl::Microseconds(100)));
  return status;
}

std::unique_ptr<Spool> OpenIn(const ScratchFolder& folder) {
  SpoolOptions options;
  options.dir = folder.Join("spool");
  return std::move(Spool::Open(options, nullptr)).value();
}

// Shared by the threads of one run of BM_Append; made and dropped by thread 0, between the
// barriers at the start and the end of the timed loop.
ScratchFolder* append_folder = nullptr;
Spool* append_spool = nullptr;

// One Append, returned once its record is synced.
void BM_Append(benchmark::State& state) {
  if (state.thread_index() == 0) {
    append_folder = new ScratchFolder();
    append_spool = OpenIn(*append_folder).release();
  }
  for (auto _ : state) {
    if (!AppendHelping(*append_spool, 1, kPayload).ok()) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["bytes_per_record"] =
        static_cast<double>(append_spool->Bytes()) / static_cast<double>(append_spool->Waiting());
    delete append_spool;
    delete append_folder;
  }
}
BENCHMARK(BM_Append)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// One write of a record's bytes at the end of a file and one fdatasync: what the sync task does
// per batch, whatever the batch holds.
void BM_WriteAndSync(benchmark::State& state) {
  ScratchFolder folder;
  std::unique_ptr<SpoolFile> file = OpenSpoolFile(folder.Join("file"), true).value();
  const std::string record(state.range(0), 'r');
  int64_t offset = 0;
  for (auto _ : state) {
    size_t written = 0;
    if (!file->WriteAt(offset, record, written).ok() || !file->Sync().ok()) {
      state.SkipWithError("write or sync failed");
    }
    offset += static_cast<int64_t>(record.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAndSync)->Arg(324)->Arg(64 * 324)->UseRealTime();

// Appends `count` records from 64 threads, so that their appends share syncs.
void Fill(Spool& spool, int count) {
  constexpr int kThreads = 64;
  std::vector<std::thread> fillers;
  for (int t = 0; t < kThreads; ++t) {
    fillers.emplace_back([&] {
      for (int i = 0; i < count / kThreads; ++i) AppendHelping(spool, 1, kPayload).IgnoreError();
    });
  }
  for (std::thread& filler : fillers) filler.join();
}

// Take of 1,000 records (or 1: the cost of a Take itself, with its write of the file handed)
// read from the files, then Done for them.
void BM_TakeAndDone(benchmark::State& state) {
  ScratchFolder folder;
  std::unique_ptr<Spool> spool = OpenIn(folder);
  const size_t per_take = static_cast<size_t>(state.range(0));
  // Fill appends in 64 equal shares: one more share covers what the division drops.
  Fill(*spool, static_cast<int>(state.max_iterations * per_take) + 64);
  int64_t records = 0;
  for (auto _ : state) {
    std::vector<Record> taken = spool->Take(per_take, 0, absl::ZeroDuration()).records;
    if (taken.empty()) {
      state.SkipWithError("the spool ran dry");
      break;
    }
    spool->Done(taken.front().position, taken.back().position);
    records += static_cast<int64_t>(taken.size());
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_TakeAndDone)->Arg(1000)->Iterations(kTakesForBenchmark)->UseRealTime();
BENCHMARK(BM_TakeAndDone)->Arg(1)->Iterations(20000)->UseRealTime();

// Open of a spool of 100,000 records (32 MB): every record read and checked, as at start after
// an outage.
void BM_Open(benchmark::State& state) {
  ScratchFolder folder;
  {
    std::unique_ptr<Spool> spool = OpenIn(folder);
    Fill(*spool, 100000);
  }
  int64_t bytes = 0;
  for (auto _ : state) bytes += OpenIn(folder)->Bytes();
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace monitor::spool

BENCHMARK_MAIN();
