#include "tools/monitor_load/load.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "tools/monitor_load/latency.h"
#include "tools/monitor_load/row_counter.h"

namespace monitor::load {
namespace {

// One report ready to send, with the rows it must leave in the database.
struct Prepared {
  Kind kind;
  grpc::ByteBuffer payload;
  std::vector<TableRows> rows;
  std::shared_ptr<const google::protobuf::Message> report;
};

// How often each kind stands in a mix: an agent sends its four measurements every period,
// system information and alarms now and then.
int Weight(Kind kind) {
  switch (kind) {
    case Kind::kSystem:
    case Kind::kAlarm:
      return 2;
    default:
      return 24;
  }
}

// Reports prepared ahead of the run, in mix order, so the run itself only sends.
std::vector<Prepared> Prepare(const LoadOptions& options, const std::string& prefix) {
  ReportFactory factory(prefix, options.hosts, options.disks, options.interfaces);
  std::vector<Kind> order;
  for (Kind kind : options.kinds) {
    const int weight = options.kinds.size() == 1 ? 1 : Weight(kind);
    for (int i = 0; i < weight; ++i) order.push_back(kind);
  }
  // Spread the kinds out: a shuffled pattern, repeated.
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  constexpr int kDistinct = 4096;
  std::vector<Prepared> prepared;
  prepared.reserve(kDistinct);
  for (int i = 0; i < kDistinct; ++i) {
    const Kind kind = order[i % order.size()];
    std::shared_ptr<const google::protobuf::Message> report = factory.Make(kind);
    prepared.push_back({kind, Encode(*report), RowsOf(*report, kind), report});
  }
  return prepared;
}

// The outcome of each call, one line each, for a check after the run.
class CallRecord {
 public:
  static absl::StatusOr<std::unique_ptr<CallRecord>> Open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return absl::UnavailableError("cannot write " + path);
    // A line per call as it ends, so that a run killed at any moment leaves every answer it had.
    std::setvbuf(file, nullptr, _IOLBF, 0);
    return std::unique_ptr<CallRecord>(new CallRecord(file));
  }
  ~CallRecord() { std::fclose(file_); }

  void Add(const std::string& sys_no, const grpc::Status& status, bool ok) {
    absl::MutexLock lock(&mu_);
    if (ok) {
      std::fprintf(file_, "ok %s\n", sys_no.c_str());
    } else {
      std::string message = status.error_message();
      for (char& c : message) {
        if (c == '\n') c = ' ';
      }
      std::fprintf(file_, "failed %s %d %s\n", sys_no.c_str(),
                   static_cast<int>(status.error_code()), message.c_str());
    }
  }
  void Flush() {
    absl::MutexLock lock(&mu_);
    std::fflush(file_);
  }

 private:
  explicit CallRecord(std::FILE* file) : file_(file) {}
  absl::Mutex mu_;
  std::FILE* const file_;
};

// Processor time this process has used so far, user and system, in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string Milliseconds(int64_t nanoseconds) {
  return absl::StrFormat("%.2f", static_cast<double>(nanoseconds) / 1e6);
}

}  // namespace

absl::Status RunLoad(MonitorClient& client, const LoadOptions& options) {
  const std::string prefix =
      absl::StrFormat("load-%d-%d-", getpid(), absl::ToUnixSeconds(absl::Now()));
  const std::vector<Prepared> prepared = Prepare(options, prefix);

  std::unique_ptr<RowCounter> counter;
  if (!options.db_uri.empty()) {
    auto connected = RowCounter::Connect(options.db_uri);
    if (!connected.ok()) return connected.status();
    counter = std::move(*connected);
  }
  std::unique_ptr<CallRecord> record;
  if (!options.record.empty()) {
    auto opened = CallRecord::Open(options.record);
    if (!opened.ok()) return opened.status();
    record = std::move(*opened);
  }
  auto status = client.WaitConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (!status.ok()) return status;

  LatencyHistogram latency;
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> acked{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> in_flight{0};
  std::atomic<bool> stopping{false};
  absl::Mutex rows_mu;
  std::map<std::string, int64_t> expected_rows;  // guarded by rows_mu
  std::string first_error;                       // guarded by rows_mu

  const double cpu_at_start = CpuSeconds();
  const absl::Time start = absl::Now();
  const absl::Time deadline = start + options.duration;
  const auto may_start = [&]() -> bool {
    if (stopping.load()) return false;
    if (options.count > 0) {
      if (started.fetch_add(1) >= options.count) {
        started.fetch_sub(1);
        return false;
      }
      return true;
    }
    if (absl::Now() >= deadline) return false;
    started.fetch_add(1);
    return true;
  };

  // Sends report number `n`; `sent_at` is when it was due, so a late send counts as latency.
  std::function<void(int64_t, absl::Time, bool)> send = [&](int64_t n, absl::Time sent_at,
                                                            bool chain) {
    const Prepared* report = &prepared[n % prepared.size()];
    const std::string sys_no = record != nullptr ? absl::StrCat(prefix, "u", n) : std::string();
    in_flight.fetch_add(1);
    client.Call(static_cast<int>(n), MethodPath(report->kind),
                record != nullptr ? EncodeAs(*report->report, sys_no) : report->payload,
                [&, report, n, sent_at, chain, sys_no](const grpc::Status& call_status,
                                                       const std::string& reply) {
                  latency.Record(absl::ToInt64Nanoseconds(absl::Now() - sent_at));
                  if (record != nullptr)
                    record->Add(sys_no, call_status, call_status.ok() && IsOk(reply));
                  if (call_status.ok() && IsOk(reply)) {
                    acked.fetch_add(1);
                    absl::MutexLock lock(&rows_mu);
                    for (const TableRows& rows : report->rows)
                      expected_rows[rows.table] += rows.rows;
                  } else {
                    failed.fetch_add(1);
                    absl::MutexLock lock(&rows_mu);
                    if (first_error.empty()) {
                      first_error =
                          call_status.ok() ? "reply was not ok" : call_status.error_message();
                    }
                  }
                  // Flat out: each completed call starts the next one on its lane.
                  if (chain && may_start())
                    send(n + client.channels() * options.in_flight, absl::Now(), true);
                  in_flight.fetch_sub(1);
                });
  };

  std::thread progress([&] {
    int64_t last = 0;
    int second = 0;
    while (!stopping.load()) {
      absl::SleepFor(absl::Seconds(1));
      ++second;
      const int64_t now = acked.load();
      if (options.progress) {
        std::printf("%3ds  acked %lld (%lld/s)  failed %lld  in flight %lld\n", second,
                    static_cast<long long>(now), static_cast<long long>(now - last),
                    static_cast<long long>(failed.load()),
                    static_cast<long long>(in_flight.load()));
        std::fflush(stdout);
      }
      last = now;
    }
  });

  if (options.rate <= 0) {
    const int lanes = client.channels() * options.in_flight;
    for (int lane = 0; lane < lanes; ++lane) {
      if (may_start()) send(lane, absl::Now(), true);
    }
    // The lanes run themselves; wait for them to run out.
    while (true) {
      absl::SleepFor(absl::Milliseconds(10));
      const bool done =
          options.count > 0 ? started.load() >= options.count : absl::Now() >= deadline;
      if (done && in_flight.load() == 0) break;
    }
  } else {
    const absl::Duration interval = absl::Seconds(1) / options.rate;
    for (int64_t n = 0;; ++n) {
      const absl::Time due = start + interval * n;
      const absl::Duration wait = due - absl::Now();
      if (wait > absl::ZeroDuration()) absl::SleepFor(wait);
      if (!may_start()) break;
      send(n, due, false);
    }
    while (in_flight.load() > 0) absl::SleepFor(absl::Milliseconds(5));
  }
  const absl::Time end = absl::Now();
  const double cpu_seconds = CpuSeconds() - cpu_at_start;
  stopping.store(true);
  progress.join();
  if (record != nullptr) record->Flush();

  const double seconds = absl::ToDoubleSeconds(end - start);
  const int64_t acks = acked.load();
  std::printf("sent %lld reports in %.2f s: %.0f acks/s, %lld failed\n",
              static_cast<long long>(acks + failed.load()), seconds, acks / seconds,
              static_cast<long long>(failed.load()));
  if (failed.load() > 0) {
    absl::MutexLock lock(&rows_mu);
    std::printf("first failure: %s\n", first_error.c_str());
  }
  std::printf("ack latency ms: p50 %s  p90 %s  p99 %s  max %s\n",
              Milliseconds(latency.Percentile(0.5)).c_str(),
              Milliseconds(latency.Percentile(0.9)).c_str(),
              Milliseconds(latency.Percentile(0.99)).c_str(), Milliseconds(latency.max()).c_str());
  std::string summary = absl::StrFormat(
      "summary: acks=%d failed=%d seconds=%.3f acks_per_s=%.0f p50_ms=%s p90_ms=%s p99_ms=%s "
      "max_ms=%s client_cpu_s=%.3f",
      acks, failed.load(), seconds, acks / seconds, Milliseconds(latency.Percentile(0.5)),
      Milliseconds(latency.Percentile(0.9)), Milliseconds(latency.Percentile(0.99)),
      Milliseconds(latency.max()), cpu_seconds);

  if (counter) {
    std::map<std::string, int64_t> expected;
    {
      absl::MutexLock lock(&rows_mu);
      expected = expected_rows;
    }
    int64_t want = 0;
    for (const auto& [table, rows] : expected) want += rows;
    // Poll until every row is in, or nothing has arrived for db_wait.
    int64_t stored = 0;
    absl::Time last_growth = absl::Now();
    absl::Time last_row_seen = end;
    std::map<std::string, int64_t> found;
    while (true) {
      int64_t total = 0;
      for (const auto& [table, rows] : expected) {
        auto count = counter->Count(table, prefix);
        if (!count.ok()) return count.status();
        found[table] = *count;
        total += *count;
      }
      const absl::Time now = absl::Now();
      if (total > stored) {
        stored = total;
        last_growth = now;
        last_row_seen = now;
      }
      if (stored >= want || now - last_growth > options.db_wait) break;
      absl::SleepFor(absl::Milliseconds(100));
    }
    const double store_seconds = absl::ToDoubleSeconds(last_row_seen - start);
    std::printf("stored %lld of %lld rows in %.2f s: %.0f rows/s\n", static_cast<long long>(stored),
                static_cast<long long>(want), store_seconds, stored / store_seconds);
    for (const auto& [table, rows] : expected) {
      if (found[table] != rows) {
        std::printf("  %s: %lld of %lld rows stored, %lld missing\n", table.c_str(),
                    static_cast<long long>(found[table]), static_cast<long long>(rows),
                    static_cast<long long>(rows - found[table]));
      }
    }
    absl::StrAppendFormat(&summary,
                          " stored_rows=%d expected_rows=%d missing_rows=%d "
                          "store_seconds=%.3f stored_rows_per_s=%.0f",
                          stored, want, want - stored, store_seconds, stored / store_seconds);
  }
  std::printf("%s\n", summary.c_str());
  return absl::OkStatus();
}

}  // namespace monitor::load
