#include "tools/monitor_load/fleet.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "tools/monitor_load/latency.h"
#include "tools/monitor_load/row_counter.h"

namespace monitor::load {
namespace {

// A fixed mix of two numbers, spread over 64 bits (splitmix64's finaliser).
uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t x = a * 0x9E3779B97F4A7C15ull + b;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string Milliseconds(int64_t nanoseconds) {
  return absl::StrFormat("%.2f", static_cast<double>(nanoseconds) / 1e6);
}

// One descriptor per agent's connection, and some to spare: the soft limit raised to the hard.
// Windows has no such limit on a process's sockets: nothing to raise there.
void RaiseFileLimit() {
#ifndef _WIN32
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

// What the run shares between the sending thread, the watching thread and gRPC's threads.
struct FleetState {
  LatencyHistogram latency;
  LatencyHistogram connect;
  std::atomic<int64_t> acked{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> in_flight{0};
  // The slowest answer since the last progress line, in nanoseconds: when in the run the slow
  // ones came.
  std::atomic<int64_t> slowest{0};
  std::atomic<int> ready{0};
  std::atomic<bool> stopping{false};

  absl::Mutex mu;
  std::string first_error ABSL_GUARDED_BY(mu);
  // With --verify: each acknowledged report's sys_no and the rows it must leave, per table.
  std::map<std::string, int64_t> expected ABSL_GUARDED_BY(mu);
  std::map<std::string, int64_t> expected_per_table ABSL_GUARDED_BY(mu);
};

// Watches every agent's connection: starts it, records when it first became ready, and, should
// connections be lost later (a server restart), starts them again, as an agent whose connection
// dropped opens a new one (gRPC's reconnect backoff applies), and times the return of them all.
// Its own thread takes the channels' state changes from a completion queue (whose polling also
// drives the connections' handshakes); Run counts the ready ones every 100 ms.
class ConnectionWatch final {
 public:
  ConnectionWatch(MonitorClient& client, FleetState& state)
      : client_(client),
        state_(state),
        first_ready_(client.channels(), absl::InfiniteFuture()),
        fewest_ready_(client.channels()) {}

  ~ConnectionWatch() {
    {
      absl::MutexLock lock(&mu_);
      stopping_ = true;
    }
    if (changes_.joinable()) changes_.join();
  }

  // Starts every connection at once and waits until all are ready, or `timeout` passes.
  absl::Status ConnectAll(absl::Duration timeout) {
    const int agents = client_.channels();
    start_ = absl::Now();
    for (int agent = 0; agent < agents; ++agent) Watch(agent, agent < kConnecting);
    changes_ = std::thread([this] { TakeChanges(); });
    absl::MutexLock lock(&mu_);
    const auto all_once = [this, agents]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return connected_once_ == agents;
    };
    if (!mu_.AwaitWithTimeout(absl::Condition(&all_once), timeout)) {
      return absl::DeadlineExceededError(absl::StrFormat("%d of %d agents connected after %s",
                                                         connected_once_, agents,
                                                         absl::FormatDuration(timeout)));
    }
    absl::Time last = start_;
    for (absl::Time ready : first_ready_) {
      state_.connect.Record(absl::ToInt64Nanoseconds(ready - start_));
      last = std::max(last, ready);
    }
    all_connected_ = last - start_;
    return absl::OkStatus();
  }

  // From the start of ConnectAll until every agent was connected.
  absl::Duration all_connected() const { return all_connected_; }

  // Keeps counting, every 100 ms, until the run stops; prints a progress line each second.
  void Run(bool progress) {
    int64_t last_acked = 0;
    absl::Time next_line = absl::Now() + absl::Seconds(1);
    for (int second = 1; !state_.stopping.load(); absl::SleepFor(absl::Milliseconds(100))) {
      const absl::Time now = absl::Now();
      const int ready = Ready();
      {
        absl::MutexLock lock(&mu_);
        if (ready < client_.channels()) {
          if (lost_at_ == absl::InfiniteFuture()) {
            lost_at_ = now;
            ++outages_;
          }
          fewest_ready_ = std::min(fewest_ready_, ready);
        } else if (lost_at_ != absl::InfiniteFuture()) {
          back_after_ = std::max(back_after_, now - lost_at_);
          lost_at_ = absl::InfiniteFuture();
        }
      }
      if (progress && now >= next_line) {
        const int64_t acked = state_.acked.load();
        std::printf(
            "%3ds  connected %d  acked %lld (%lld/s)  failed %lld  in flight %lld  slowest %s ms\n",
            second++, ready, static_cast<long long>(acked),
            static_cast<long long>(acked - last_acked),
            static_cast<long long>(state_.failed.load()),
            static_cast<long long>(state_.in_flight.load()),
            Milliseconds(state_.slowest.exchange(0)).c_str());
        std::fflush(stdout);
        last_acked = acked;
        next_line += absl::Seconds(1);
      }
    }
  }

  // How often connections were lost while sending, the fewest connected meanwhile, and the
  // longest time from a loss until every agent was connected again.
  int outages() {
    absl::MutexLock lock(&mu_);
    return outages_;
  }
  int fewest_ready() {
    absl::MutexLock lock(&mu_);
    return fewest_ready_;
  }
  absl::Duration back_after() {
    absl::MutexLock lock(&mu_);
    return back_after_;
  }
  // Whether every agent was connected at the last count.
  bool all_back() {
    absl::MutexLock lock(&mu_);
    return lost_at_ == absl::InfiniteFuture();
  }

 private:
  // A change of state is reported at once; the deadline only bounds how long stopping waits.
  static constexpr absl::Duration kWatchFor = absl::Seconds(2);
  // Connections being made at once. One process holds the whole fleet and runs the handshakes of
  // all its connections together, each a step at a time: with thousands begun at once, none
  // finishes before gRPC's 20 s connect deadline, all are abandoned and begun again, and the
  // fleet never connects. Real agents are hosts of their own; a window keeps each handshake as
  // short as one agent's, and the time to connect them all then measures the server.
  static constexpr int kConnecting = 256;

  // Starts the agent's connection if it has none (and `start`), and asks for its next change of
  // state. An agent connected for the first time lets the next agent not yet started begin.
  void Watch(int agent, bool start = true) {
    grpc::Channel& channel = client_.channel(agent);
    const grpc_connectivity_state now = channel.GetState(start);
    int next = -1;
    if (now == GRPC_CHANNEL_READY) {
      absl::MutexLock lock(&mu_);
      if (first_ready_[agent] == absl::InfiniteFuture()) {
        first_ready_[agent] = absl::Now();
        ++connected_once_;
        if (next_to_start_ < client_.channels()) next = next_to_start_++;
      }
    }
    if (next >= 0) client_.channel(next).GetState(true);
    watching_.fetch_add(1);
    channel.NotifyOnStateChange(now, absl::ToChronoTime(absl::Now() + kWatchFor), &queue_,
                                reinterpret_cast<void*>(static_cast<intptr_t>(agent)));
  }

  // The completion queue's thread: each change (or each deadline) watches the agent again,
  // until the watch stops and the last watch has come back.
  void TakeChanges() {
    void* tag;
    bool changed;
    while (queue_.Next(&tag, &changed)) {
      watching_.fetch_sub(1);
      bool stopping;
      {
        absl::MutexLock lock(&mu_);
        stopping = stopping_;
      }
      if (!stopping) {
        const int agent = static_cast<int>(reinterpret_cast<intptr_t>(tag));
        bool started;
        {
          absl::MutexLock lock(&mu_);
          started = agent < next_to_start_;
        }
        Watch(agent, started);
      } else if (watching_.load() == 0) {
        queue_.Shutdown();
      }
    }
  }

  int Ready() {
    int ready = 0;
    for (int agent = 0; agent < client_.channels(); ++agent) {
      if (client_.channel(agent).GetState(false) == GRPC_CHANNEL_READY) ++ready;
    }
    state_.ready.store(ready);
    return ready;
  }

  MonitorClient& client_;
  FleetState& state_;
  grpc::CompletionQueue queue_;
  std::thread changes_;
  std::atomic<int> watching_{0};
  absl::Time start_;              // set by ConnectAll before the thread starts
  absl::Duration all_connected_;  // set by ConnectAll

  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<absl::Time> first_ready_ ABSL_GUARDED_BY(mu_);
  int connected_once_ ABSL_GUARDED_BY(mu_) = 0;
  int next_to_start_ ABSL_GUARDED_BY(mu_) = kConnecting;
  absl::Time lost_at_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  int outages_ ABSL_GUARDED_BY(mu_) = 0;
  int fewest_ready_ ABSL_GUARDED_BY(mu_);
  absl::Duration back_after_ ABSL_GUARDED_BY(mu_);
};

// Each agent's report: realistic figures under the run's prefix, its sys_no the agent's own
// (or, when verifying, the agent's and the round's).
class AgentReports final {
 public:
  AgentReports(const FleetOptions& options, std::string prefix)
      : prefix_(std::move(prefix)),
        kind_(options.kind),
        verify_(!options.verify_db.empty()),
        sys_nos_(options.sys_nos) {
    ReportFactory factory(prefix_, options.agents, 4, 3);
    for (int agent = 0; agent < options.agents; ++agent) {
      std::shared_ptr<const google::protobuf::Message> report = factory.Make(kind_);
      payloads_.push_back(EncodeAs(*report, SysNo(agent, -1)));
      reports_.push_back(std::move(report));
    }
  }

  const std::string& prefix() const { return prefix_; }
  bool verify() const { return verify_; }
  Kind kind() const { return kind_; }

  std::string SysNo(int agent, int64_t round) const {
    if (!sys_nos_.empty()) return sys_nos_[static_cast<size_t>(agent) % sys_nos_.size()];
    return round < 0 || !verify_ ? absl::StrCat(prefix_, "a", agent)
                                 : absl::StrCat(prefix_, "a", agent, "r", round);
  }
  grpc::ByteBuffer Payload(int agent, int64_t round) const {
    return verify_ ? EncodeAs(*reports_[agent], SysNo(agent, round)) : payloads_[agent];
  }
  const google::protobuf::Message& Report(int agent) const { return *reports_[agent]; }

 private:
  const std::string prefix_;
  const Kind kind_;
  const bool verify_;
  const std::vector<std::string> sys_nos_;  // one per agent; empty: the run's own
  std::vector<std::shared_ptr<const google::protobuf::Message>> reports_;
  std::vector<grpc::ByteBuffer> payloads_;
};

// Sends one report of each agent per period, in the order they fall due, until the duration
// ends; then waits for the answers still outstanding.
void SendRounds(MonitorClient& client, const FleetOptions& options, const AgentReports& reports,
                FleetState& state) {
  using Due = std::pair<absl::Time, std::pair<int, int64_t>>;  // when; agent, round
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue;
  const absl::Time start = absl::Now();
  const absl::Time end = start + options.duration;
  for (int agent = 0; agent < options.agents; ++agent) {
    queue.push(
        {start + DueOffset(agent, options.agents, 0, options.period, options.jitter), {agent, 0}});
  }
  const std::string& method = MethodPath(options.kind);
  while (!queue.empty() && queue.top().first < end) {
    const auto [due, who] = queue.top();
    const auto [agent, round] = who;
    queue.pop();
    const absl::Duration wait = due - absl::Now();
    if (wait > absl::ZeroDuration()) absl::SleepFor(wait);
    state.in_flight.fetch_add(1);
    std::string sys_no = reports.verify() ? reports.SysNo(agent, round) : std::string();
    client.Call(agent, method, reports.Payload(agent, round),
                [&state, &reports, agent = agent, due = due, sys_no = std::move(sys_no)](
                    const grpc::Status& status, const std::string& reply) {
                  // From when the report was due: a late send counts as latency.
                  const int64_t latency = absl::ToInt64Nanoseconds(absl::Now() - due);
                  state.latency.Record(latency);
                  RaiseMax(state.slowest, latency);
                  if (status.ok() && IsOk(reply)) {
                    state.acked.fetch_add(1);
                    if (reports.verify()) {
                      absl::MutexLock lock(&state.mu);
                      for (const TableRows& rows : RowsOf(reports.Report(agent), reports.kind())) {
                        state.expected[sys_no] += rows.rows;
                        state.expected_per_table[rows.table] += rows.rows;
                      }
                    }
                  } else {
                    state.failed.fetch_add(1);
                    absl::MutexLock lock(&state.mu);
                    if (state.first_error.empty()) {
                      state.first_error = status.ok() ? "reply was not ok" : status.error_message();
                    }
                  }
                  state.in_flight.fetch_sub(1);
                });
    queue.push({start + DueOffset(agent, options.agents, round + 1, options.period, options.jitter),
                {agent, round + 1}});
  }
  while (state.in_flight.load() > 0) absl::SleepFor(absl::Milliseconds(5));
}

// Waits until the rows of the acknowledged reports are in (or none came for db_wait), then
// counts them per report.
absl::StatusOr<VerifyCounts> Verify(const FleetOptions& options, const std::string& prefix,
                                    FleetState& state) {
  auto counter = RowCounter::Connect(options.verify_db);
  if (!counter.ok()) return counter.status();
  std::map<std::string, int64_t> expected;
  std::map<std::string, int64_t> per_table;
  {
    absl::MutexLock lock(&state.mu);
    expected = state.expected;
    per_table = state.expected_per_table;
  }
  int64_t want = 0;
  for (const auto& [table, rows] : per_table) want += rows;
  int64_t seen = 0;
  for (absl::Time last_growth = absl::Now(); absl::Now() - last_growth <= options.db_wait;
       absl::SleepFor(absl::Milliseconds(200))) {
    int64_t total = 0;
    for (const auto& [table, rows] : per_table) {
      auto count = (*counter)->Count(table, prefix);
      if (!count.ok()) return count.status();
      total += *count;
    }
    if (total > seen) {
      seen = total;
      last_growth = absl::Now();
    }
    if (seen >= want) break;
  }
  std::map<std::string, int64_t> stored;
  for (const auto& [table, rows] : per_table) {
    auto counts = (*counter)->CountBySysNo(table, prefix);
    if (!counts.ok()) return counts.status();
    for (const auto& [sys_no, count] : *counts) stored[sys_no] += count;
  }
  return CompareStored(expected, stored);
}

}  // namespace

absl::Duration DueOffset(int agent, int agents, int64_t round, absl::Duration period,
                         double jitter) {
  const absl::Duration slot = period * (static_cast<double>(agent) / std::max(agents, 1));
  // A fraction in [0, 1), fixed for the agent and round.
  const double random =
      static_cast<double>(Mix(static_cast<uint64_t>(agent), static_cast<uint64_t>(round)) >> 11) /
      static_cast<double>(uint64_t{1} << 53);
  // Moved later, never earlier: the reports that a jitter would put before the start cannot be
  // sent then, and sending them all at the start would be a burst no fleet sends. So the first
  // round's rate climbs to the fleet's over the jitter's span and stays even after it.
  return slot + period * round + period * (jitter * random);
}

VerifyCounts CompareStored(const std::map<std::string, int64_t>& expected,
                           const std::map<std::string, int64_t>& stored) {
  VerifyCounts counts;
  for (const auto& [sys_no, rows] : expected) {
    ++counts.acked;
    const auto found = stored.find(sys_no);
    const int64_t have = found == stored.end() ? 0 : found->second;
    if (have == rows) {
      ++counts.stored_once;
    } else if (have < rows) {
      ++counts.missing;
    } else {
      ++counts.duplicated;
    }
  }
  return counts;
}

absl::Status RunFleet(MonitorClient& client, const FleetOptions& options) {
  RaiseFileLimit();
  const AgentReports reports(options, RunPrefix("fleet"));
  FleetState state;
  ConnectionWatch watch(client, state);
  absl::Status connected = watch.ConnectAll(options.connect_timeout);
  if (!connected.ok()) return connected;
  std::printf("%d agents connected in %.2f s\n", client.channels(),
              absl::ToDoubleSeconds(watch.all_connected()));
  std::fflush(stdout);
  absl::SleepFor(options.hold);

  std::thread watching([&] { watch.Run(options.progress); });
  const absl::Time start = absl::Now();
  SendRounds(client, options, reports, state);
  const double seconds = absl::ToDoubleSeconds(absl::Now() - start);
  state.stopping.store(true);
  watching.join();

  const int64_t acks = state.acked.load();
  const int64_t failed = state.failed.load();
  std::printf("sent %lld reports in %.2f s: %.0f acks/s, %lld failed\n",
              static_cast<long long>(acks + failed), seconds, acks / seconds,
              static_cast<long long>(failed));
  if (failed > 0) {
    absl::MutexLock lock(&state.mu);
    std::printf("first failure: %s\n", state.first_error.c_str());
  }
  const LatencyHistogram& latency = state.latency;
  std::printf("ack latency ms: p50 %s  p90 %s  p99 %s  max %s\n",
              Milliseconds(latency.Percentile(0.5)).c_str(),
              Milliseconds(latency.Percentile(0.9)).c_str(),
              Milliseconds(latency.Percentile(0.99)).c_str(), Milliseconds(latency.max()).c_str());
  std::string summary = absl::StrFormat(
      "summary: agents=%d connect_all_s=%.3f connect_p50_ms=%s connect_p99_ms=%s acks=%d "
      "failed=%d seconds=%.3f acks_per_s=%.0f p50_ms=%s p90_ms=%s p99_ms=%s max_ms=%s "
      "outages=%d fewest_connected=%d reconnect_all_s=%.3f all_back=%d",
      client.channels(), absl::ToDoubleSeconds(watch.all_connected()),
      Milliseconds(state.connect.Percentile(0.5)), Milliseconds(state.connect.Percentile(0.99)),
      acks, failed, seconds, acks / seconds, Milliseconds(latency.Percentile(0.5)),
      Milliseconds(latency.Percentile(0.9)), Milliseconds(latency.Percentile(0.99)),
      Milliseconds(latency.max()), watch.outages(), watch.fewest_ready(),
      absl::ToDoubleSeconds(watch.back_after()), watch.all_back() ? 1 : 0);
  if (reports.verify()) {
    absl::StatusOr<VerifyCounts> verified = Verify(options, reports.prefix(), state);
    if (!verified.ok()) return verified.status();
    std::printf(
        "verify: %lld acknowledged, %lld stored once, %lld missing, %lld stored twice\n",
        static_cast<long long>(verified->acked), static_cast<long long>(verified->stored_once),
        static_cast<long long>(verified->missing), static_cast<long long>(verified->duplicated));
    absl::StrAppendFormat(&summary, " stored_once=%d missing=%d duplicated=%d",
                          verified->stored_once, verified->missing, verified->duplicated);
  }
  std::printf("%s\n", summary.c_str());
  return absl::OkStatus();
}

}  // namespace monitor::load
