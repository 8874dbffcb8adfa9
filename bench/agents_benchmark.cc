// What knowing the agents costs one report on the server's path: AgentTable::Seen for a fleet of
// 20,000 agents already known, from 1, 2 and 8 threads at once (the server's call threads), each
// report from the next agent in turn; and a snapshot of the whole table (what /agents and the
// store read), and the heap a table of 20,000 such agents holds.
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_table.h"
#include "benchmark/benchmark.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace monitor::agents {
namespace {

constexpr int kAgents = 20'000;

std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int i = 0; i < kAgents; ++i) names.push_back("fleet-4242-1799071594-a" + std::to_string(i));
  return names;
}

// Shared by the benchmark's threads, as the server's table is by its call threads.
const std::vector<std::string> names = Names();
AgentTable* const table = [] {
  auto* made = new AgentTable();
  for (const std::string& name : names) {
    made->Seen(name, "CN=monitor-agent", 2, [] { return std::string("ipv4:127.0.0.1:40000"); });
  }
  return made;
}();

void BM_SeenKnownAgent(benchmark::State& state) {
  size_t next = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    table->Seen(names[next % kAgents], "CN=monitor-agent", 2,
                [] { return std::string("ipv4:127.0.0.1:40000"); });
    next += 1;
  }
}
BENCHMARK(BM_SeenKnownAgent)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

void BM_SnapshotOfTheFleet(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(table->Snapshot());
}
BENCHMARK(BM_SnapshotOfTheFleet)->Unit(benchmark::kMillisecond);

// The heap in use for a new table of kAgents agents with names as a fleet's (glibc only: the
// allocator's own count of the bytes handed out).
void BM_HeapOfTheFleet(benchmark::State& state) {
  for (auto _ : state) {
#if defined(__GLIBC__)
    const size_t before = mallinfo2().uordblks;
    auto fleet = std::make_unique<AgentTable>();
    for (const std::string& name : names) {
      fleet->Seen(name, "CN=monitor-agent", 2, [] { return std::string("ipv4:127.0.0.1:40000"); });
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_agent"] = static_cast<double>(after - before) / kAgents;
    state.counters["MiB"] = static_cast<double>(after - before) / (1 << 20);
#endif
  }
}
BENCHMARK(BM_HeapOfTheFleet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace monitor::agents

BENCHMARK_MAIN();
