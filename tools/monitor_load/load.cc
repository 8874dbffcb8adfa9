#include "tools/monitor_load/load.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "tools/monitor_load/latency.h"
#include "tools/monitor_load/process_time.h"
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
    prepared.push_back(
        {kind, options.sys_no.empty() ? Encode(*report) : EncodeAs(*report, options.sys_no),
         RowsOf(*report, kind), report});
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

std::string Milliseconds(int64_t nanoseconds) {
  return absl::StrFormat("%.2f", static_cast<double>(nanoseconds) / 1e6);
}

// One run of RunLoad: the reports it sends, what it counts while their answers come, and the
// figures it prints at the end. Answers arrive on the client's threads and the progress line is
// printed on a thread of its own: the counts are atomic, the rest of what answers change is
// guarded by rows_mu_.
class LoadRun final {
 public:
  LoadRun(MonitorClient& client, const LoadOptions& options)
      : client_(client),
        options_(options),
        prefix_(RunPrefix("load")),
        prepared_(Prepare(options, prefix_)) {}
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Connects the row counter and opens the call record when the options ask for them, then waits
  // for the server.
  absl::Status Open() {
    if (!options_.db_uri.empty()) {
      auto connected = RowCounter::Connect(options_.db_uri);
      if (!connected.ok()) return connected.status();
      counter_ = std::move(*connected);
    }
    if (!options_.record.empty()) {
      auto opened = CallRecord::Open(options_.record);
      if (!opened.ok()) return opened.status();
      record_ = std::move(*opened);
    }
    return client_.WaitConnected(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  // Sends until the count or the duration is reached and every answer is in, showing progress
  // once a second; then prints the figures, the rows stored when counted, and the summary line.
  absl::Status Run() {
    const double cpu_at_start = CpuSeconds();
    start_ = absl::Now();
    deadline_ = start_ + options_.duration;
    std::thread progress([this] { ShowProgress(); });
    if (options_.rate <= 0) {
      SendFlatOut();
    } else {
      SendAtRate();
    }
    const absl::Time end = absl::Now();
    const double cpu_seconds = CpuSeconds() - cpu_at_start;
    // The progress line stops waiting too: the rows are counted from now, not from its next line.
    stopped_.Notify();
    progress.join();
    if (record_ != nullptr) record_->Flush();

    std::string summary = PrintFigures(end, cpu_seconds);
    if (counter_) {
      absl::Status counted = CountStoredRows(end, &summary);
      if (!counted.ok()) return counted;
    }
    std::printf("%s\n", summary.c_str());
    return absl::OkStatus();
  }

 private:
  // Whether one more report may be sent; counts it as started when it may.
  bool MayStart() {
    if (stopped_.HasBeenNotified()) return false;
    if (options_.count > 0) {
      if (started_.fetch_add(1) >= options_.count) {
        started_.fetch_sub(1);
        return false;
      }
      return true;
    }
    if (absl::Now() >= deadline_) return false;
    started_.fetch_add(1);
    return true;
  }

  // Sends report number `n`; `sent_at` is when it was due, so a late send counts as latency.
  // `chain`: its answer starts the next report on its lane.
  void Send(int64_t n, absl::Time sent_at, bool chain) {
    const Prepared* report = &prepared_[n % prepared_.size()];
    const std::string sys_no = record_ != nullptr ? absl::StrCat(prefix_, "u", n) : std::string();
    in_flight_.fetch_add(1);
    client_.Call(static_cast<int>(n), MethodPath(report->kind),
                 record_ != nullptr ? EncodeAs(*report->report, sys_no) : report->payload,
                 [this, report, n, sent_at, chain, sys_no](const grpc::Status& call_status,
                                                           const std::string& reply) {
                   Answered(*report, n, sent_at, chain, sys_no, call_status, reply);
                 });
  }

  // Counts the answer to report number `n` (see Send).
  void Answered(const Prepared& report, int64_t n, absl::Time sent_at, bool chain,
                const std::string& sys_no, const grpc::Status& call_status,
                const std::string& reply) {
    latency_.Record(absl::ToInt64Nanoseconds(absl::Now() - sent_at));
    if (record_ != nullptr) record_->Add(sys_no, call_status, call_status.ok() && IsOk(reply));
    if (call_status.ok() && IsOk(reply)) {
      acked_.fetch_add(1);
      absl::MutexLock lock(&rows_mu_);
      for (const TableRows& rows : report.rows) expected_rows_[rows.table] += rows.rows;
    } else {
      failed_.fetch_add(1);
      absl::MutexLock lock(&rows_mu_);
      if (first_error_.empty()) {
        first_error_ = call_status.ok() ? "reply was not ok" : call_status.error_message();
      }
    }
    // Flat out: each completed call starts the next one on its lane.
    if (chain && MayStart()) Send(n + client_.channels() * options_.in_flight, absl::Now(), true);
    if (in_flight_.fetch_sub(1) == 1 && chain) {
      // Released, drained_mu_ has its waiter look again.
      absl::MutexLock lock(&drained_mu_);
    }
  }

  // Flat out: `in_flight` lanes per channel, each sending its next report when the last is
  // answered; returns when they have run out.
  void SendFlatOut() {
    const int lanes = client_.channels() * options_.in_flight;
    for (int lane = 0; lane < lanes; ++lane) {
      if (MayStart()) Send(lane, absl::Now(), true);
    }
    // The lanes run themselves; the answer that ends the last one wakes this thread, so that the
    // run ends (and the rows are counted) as that answer comes in. The poll is a safeguard.
    absl::MutexLock lock(&drained_mu_);
    const auto drained = [this] { return SendingEnded() && in_flight_.load() == 0; };
    while (!drained())
      drained_mu_.AwaitWithTimeout(absl::Condition(&drained), absl::Milliseconds(10));
  }

  // Whether no more report is to be started: the count is reached, or the duration is over.
  bool SendingEnded() {
    return options_.count > 0 ? started_.load() >= options_.count : absl::Now() >= deadline_;
  }

  // At the rate: one report at each due time, answered or not; returns when every answer is in.
  void SendAtRate() {
    const absl::Duration interval = absl::Seconds(1) / options_.rate;
    for (int64_t n = 0;; ++n) {
      const absl::Time due = start_ + interval * n;
      const absl::Duration wait = due - absl::Now();
      if (wait > absl::ZeroDuration()) absl::SleepFor(wait);
      if (!MayStart()) break;
      Send(n, due, false);
    }
    while (in_flight_.load() > 0) absl::SleepFor(absl::Milliseconds(5));
  }

  // The progress line, once a second until the run stops (printed only when asked for).
  void ShowProgress() {
    int64_t last = 0;
    int second = 0;
    while (!stopped_.WaitForNotificationWithTimeout(absl::Seconds(1))) {
      ++second;
      const int64_t now = acked_.load();
      if (options_.progress) {
        std::printf("%3ds  acked %lld (%lld/s)  failed %lld  in flight %lld\n", second,
                    static_cast<long long>(now), static_cast<long long>(now - last),
                    static_cast<long long>(failed_.load()),
                    static_cast<long long>(in_flight_.load()));
        std::fflush(stdout);
      }
      last = now;
    }
  }

  // Prints what was sent, the first failure and the latency; returns the summary line so far.
  std::string PrintFigures(absl::Time end, double cpu_seconds) {
    const double seconds = absl::ToDoubleSeconds(end - start_);
    const int64_t acks = acked_.load();
    std::printf("sent %lld reports in %.2f s: %.0f acks/s, %lld failed\n",
                static_cast<long long>(acks + failed_.load()), seconds, acks / seconds,
                static_cast<long long>(failed_.load()));
    if (failed_.load() > 0) {
      absl::MutexLock lock(&rows_mu_);
      std::printf("first failure: %s\n", first_error_.c_str());
    }
    std::printf("ack latency ms: p50 %s  p90 %s  p99 %s  max %s\n",
                Milliseconds(latency_.Percentile(0.5)).c_str(),
                Milliseconds(latency_.Percentile(0.9)).c_str(),
                Milliseconds(latency_.Percentile(0.99)).c_str(),
                Milliseconds(latency_.max()).c_str());
    return absl::StrFormat(
        "summary: acks=%d failed=%d seconds=%.3f acks_per_s=%.0f p50_ms=%s p90_ms=%s p99_ms=%s "
        "max_ms=%s client_cpu_s=%.3f",
        acks, failed_.load(), seconds, acks / seconds, Milliseconds(latency_.Percentile(0.5)),
        Milliseconds(latency_.Percentile(0.9)), Milliseconds(latency_.Percentile(0.99)),
        Milliseconds(latency_.max()), cpu_seconds);
  }

  // Waits until every row of the acknowledged reports is in the database, or none has arrived
  // for db_wait; prints how many are and the tables that miss some, and adds them to `summary`.
  absl::Status CountStoredRows(absl::Time end, std::string* summary) {
    std::map<std::string, int64_t> expected;
    {
      absl::MutexLock lock(&rows_mu_);
      expected = expected_rows_;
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
      // Every row a count finds was stored by the time it was asked for: the database takes the
      // count's snapshot as the query begins. A round's rows were all in by its last count's start;
      // stamped when the counts return, the figure would also hold the counts' own time (some 15
      // ms for 100,000 rows, on a run of 1.5 s).
      absl::Time asked = absl::Now();
      for (const auto& [table, rows] : expected) {
        asked = absl::Now();
        auto count = counter_->Count(table, prefix_);
        if (!count.ok()) return count.status();
        found[table] = *count;
        total += *count;
      }
      const absl::Time now = absl::Now();
      const bool grew = total > stored;
      if (grew) {
        stored = total;
        last_growth = now;
        last_row_seen = asked;
      }
      if (stored >= want || now - last_growth > options_.db_wait) break;
      // The figure is the rows over the time until the count that found the last one was asked
      // for, and a flat-out run of 100,000 reports lasts a second or two: often, and at once
      // while the last rows are coming in (the last count found more, and a hundredth at most is
      // missing), so that the figure is late by one count's time at most.
      if (!grew || (want - stored) * 100 > want) absl::SleepFor(absl::Milliseconds(10));
    }
    const double store_seconds = absl::ToDoubleSeconds(last_row_seen - start_);
    std::printf("stored %lld of %lld rows in %.2f s: %.0f rows/s\n", static_cast<long long>(stored),
                static_cast<long long>(want), store_seconds, stored / store_seconds);
    for (const auto& [table, rows] : expected) {
      if (found[table] != rows) {
        std::printf("  %s: %lld of %lld rows stored, %lld missing\n", table.c_str(),
                    static_cast<long long>(found[table]), static_cast<long long>(rows),
                    static_cast<long long>(rows - found[table]));
      }
    }
    absl::StrAppendFormat(summary,
                          " stored_rows=%d expected_rows=%d missing_rows=%d "
                          "store_seconds=%.3f stored_rows_per_s=%.0f",
                          stored, want, want - stored, store_seconds, stored / store_seconds);
    return absl::OkStatus();
  }

  MonitorClient& client_;
  const LoadOptions& options_;
  const std::string prefix_;  // of the run's sys_no values and of the rows it counts
  const std::vector<Prepared> prepared_;
  std::unique_ptr<RowCounter> counter_;  // set by Open when the rows are counted
  std::unique_ptr<CallRecord> record_;   // set by Open when the calls are recorded
  absl::Time start_;                     // set by Run before the first send
  absl::Time deadline_;                  // set by Run before the first send

  LatencyHistogram latency_;
  std::atomic<int64_t> started_{0};
  std::atomic<int64_t> acked_{0};
  std::atomic<int64_t> failed_{0};
  std::atomic<int64_t> in_flight_{0};
  absl::Notification stopped_;  // the sending has ended
  // Taken when an answer leaves no call in flight, so that SendFlatOut's wait looks again.
  absl::Mutex drained_mu_;
  absl::Mutex rows_mu_;
  std::map<std::string, int64_t> expected_rows_ ABSL_GUARDED_BY(rows_mu_);
  std::string first_error_ ABSL_GUARDED_BY(rows_mu_);
};

}  // namespace

absl::Status RunLoad(MonitorClient& client, const LoadOptions& options) {
  LoadRun run(client, options);
  if (absl::Status opened = run.Open(); !opened.ok()) return opened;
  return run.Run();
}

}  // namespace monitor::load
