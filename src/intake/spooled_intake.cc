#include "intake/spooled_intake.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "common/monotonic.h"
#include "intake/write_together.h"
#include "intake/writer_executor.h"
#include "logging/logger.h"
#include "metrics/server_metrics.h"
#include "storage/connection.h"

namespace monitor::intake {

using storage::Statement;
using storage::TransactionResult;

namespace {

// The kind byte of a spool record: which report its payload (the report's wire form) holds.
// Written to disk: never renumbered.
enum Kind : uint8_t {
  kSystemInfo = 1,
  kAlarm = 2,
  kBasis = 3,
  kMemory = 4,
  kDisk = 5,
  kNetwork = 6,
};

constexpr char kInsertPosition[] =
    "INSERT INTO monitor_spool_position (spool, first_position, last_position) "
    "VALUES ($1, $2, $3)";
constexpr char kSelectPosition[] =
    "SELECT count(*) FROM monitor_spool_position "
    "WHERE spool = $1 AND first_position = $2 AND last_position = $3";
constexpr char kSelectPositions[] =
    "SELECT first_position, last_position FROM monitor_spool_position WHERE spool = $1";
constexpr char kDeleteGone[] =
    "DELETE FROM monitor_spool_position WHERE spool = $1 AND last_position < $2";

// The statement that stores (or asks for) a position row of `spool`, first..last.
Statement PositionStatement(const char* text, const std::string& spool, uint64_t first,
                            uint64_t last) {
  storage::BoundValues values;
  values.AddText(spool);
  values.AddUint64(first);
  values.AddUint64(last);
  return Statement::Fixed(text, std::move(values));
}

template <typename Report>
std::unique_ptr<WriteTask> DecodeAs(const std::string& payload) {
  Report report;
  if (!report.ParseFromString(payload)) return nullptr;
  return std::make_unique<ReportWriteTask<Report>>(std::move(report));
}

// The writer task of a spool record; null when its kind or payload cannot be read.
std::unique_ptr<WriteTask> Decode(const spool::Record& record) {
  switch (record.kind) {
    case kSystemInfo:
      return DecodeAs<service::SystemInfoMonitor>(record.payload);
    case kAlarm:
      return DecodeAs<service::AlarmInfoMonitor>(record.payload);
    case kBasis:
      return DecodeAs<service::BasisCurrentMonitor>(record.payload);
    case kMemory:
      return DecodeAs<service::MemoryCurrentMonitor>(record.payload);
    case kDisk:
      return DecodeAs<service::DiskCurrentMonitor>(record.payload);
    case kNetwork:
      return DecodeAs<service::NetworkCurrentMonitor>(record.payload);
    default:
      return nullptr;
  }
}

// The counters of `reports` once settled: failed ones have their failure logged.
void Count(absl::Span<const Planned::Range> reports, const Failed& failed) {
  for (const Planned::Range& report : reports) {
    if (failed.contains(report.task)) {
      report.task->instruments().write_failures.Increment();
    } else {
      report.task->instruments().written.Increment();
    }
  }
}

}  // namespace

absl::StatusOr<std::unique_ptr<SpooledIntake>> SpooledIntake::Start(
    storage::StatementRunner& runner, spool::SpoolOptions spool_options,
    SpooledIntakeOptions options) {
  const std::string dir = spool_options.dir.string();
  spool_options.damaged_later = [dir](const spool::Recovery::Damage& damage) {
    logging::Error("spool ", dir, ": ", damage.bytes, " bytes in ", damage.segment, " at offset ",
                   damage.offset,
                   " damaged since the spool was opened, skipped: the reports recorded there are "
                   "lost; the records after them are written");
  };
  spool::Recovery recovery;
  absl::StatusOr<std::unique_ptr<spool::Spool>> opened =
      spool::Spool::Open(std::move(spool_options), &recovery);
  if (!opened.ok()) {
    return absl::Status(opened.status().code(), absl::StrCat("cannot open the spool ", dir, ": ",
                                                             opened.status().message()));
  }
  if (recovery.torn_bytes > 0) {
    logging::Info("spool ", dir, ": cut ", recovery.torn_bytes, " bytes at the end of ",
                  recovery.torn_segment,
                  ", a record the process did not finish writing (never acknowledged)");
  }
  for (const spool::Recovery::Damage& damage : recovery.damaged) {
    logging::Error("spool ", dir, ": ", damage.bytes, " damaged bytes in ", damage.segment,
                   " at offset ", damage.offset,
                   " skipped: the reports recorded there are lost; the records after them are "
                   "written");
  }
  std::unique_ptr<SpooledIntake> intake(
      new SpooledIntake(runner, *std::move(opened), std::move(options)));
  int writers = intake->options_.writers;
  if (writers <= 0) {
    const int64_t limit = runner.max_open_conns();
    writers = limit > 0 ? static_cast<int>(std::min<int64_t>(limit, 1024)) : 16;
  }
  try {
    for (int i = 0; i < writers; ++i) {
      intake->writers_.emplace_back([raw = intake.get(), i] { raw->Work(i); });
    }
    for (int i = 0; i < kAppenders; ++i) {
      intake->appenders_.emplace_back([raw = intake.get()] { raw->Appender(); });
    }
  } catch (const std::system_error& error) {
    // The destructor stops and joins the threads that started.
    return absl::UnavailableError(absl::StrCat("cannot start a spool writer: ", error.what()));
  }
  return intake;
}

SpooledIntake::SpooledIntake(storage::StatementRunner& runner, std::unique_ptr<spool::Spool> spool,
                             SpooledIntakeOptions options)
    : runner_(runner), spool_(std::move(spool)), options_(std::move(options)) {}

SpooledIntake::~SpooledIntake() {
  {
    // What was queued is still appended and answered.
    absl::MutexLock lock(&queue_mu_);
    ending_ = true;
    queued_.SignalAll();
  }
  for (std::thread& appender : appenders_) appender.join();
  Stop();
  for (std::thread& writer : writers_) writer.join();
}

uint64_t SpooledIntake::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    changed_.SignalAll();
  }
  spool_->Close();
  return spool_->Waiting();
}

bool SpooledIntake::stopping() const {
  absl::MutexLock lock(&mu_);
  return stopping_;
}

uint64_t SpooledIntake::Waiting() const { return spool_->Waiting(); }

uint64_t SpooledIntake::WaitIdle(absl::Duration grace) {
  const absl::Time deadline = absl::Now() + grace;
  while (spool_->Waiting() > 0 && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(10));
  return spool_->Waiting();
}

absl::Status SpooledIntake::Accept(service::SystemInfoMonitor report) {
  return AppendNow(std::move(report), kSystemInfo);
}
absl::Status SpooledIntake::Accept(service::AlarmInfoMonitor report) {
  return AppendNow(std::move(report), kAlarm);
}
absl::Status SpooledIntake::Accept(service::BasisCurrentMonitor report) {
  return AppendNow(std::move(report), kBasis);
}
absl::Status SpooledIntake::Accept(service::MemoryCurrentMonitor report) {
  return AppendNow(std::move(report), kMemory);
}
absl::Status SpooledIntake::Accept(service::DiskCurrentMonitor report) {
  return AppendNow(std::move(report), kDisk);
}
absl::Status SpooledIntake::Accept(service::NetworkCurrentMonitor report) {
  return AppendNow(std::move(report), kNetwork);
}

void SpooledIntake::AcceptThen(service::SystemInfoMonitor report, Answer answer) {
  AppendThen(std::move(report), kSystemInfo, std::move(answer));
}
void SpooledIntake::AcceptThen(service::AlarmInfoMonitor report, Answer answer) {
  AppendThen(std::move(report), kAlarm, std::move(answer));
}
void SpooledIntake::AcceptThen(service::BasisCurrentMonitor report, Answer answer) {
  AppendThen(std::move(report), kBasis, std::move(answer));
}
void SpooledIntake::AcceptThen(service::MemoryCurrentMonitor report, Answer answer) {
  AppendThen(std::move(report), kMemory, std::move(answer));
}
void SpooledIntake::AcceptThen(service::DiskCurrentMonitor report, Answer answer) {
  AppendThen(std::move(report), kDisk, std::move(answer));
}
void SpooledIntake::AcceptThen(service::NetworkCurrentMonitor report, Answer answer) {
  AppendThen(std::move(report), kNetwork, std::move(answer));
}

template <typename Report>
absl::StatusOr<SpooledIntake::Encoded> SpooledIntake::Encode(Report report, uint8_t kind) {
  // What an agent sent beyond the schema is never written: it takes no room in the spool.
  DropUnknownFields(report);
  try {
    return Encoded{kind, report.SerializeAsString()};
  } catch (const std::bad_alloc&) {
    return absl::ResourceExhaustedError("server out of memory: the report cannot be held");
  }
}

template <typename Report>
absl::Status SpooledIntake::AppendNow(Report report, uint8_t kind) {
  absl::StatusOr<Encoded> encoded = Encode(std::move(report), kind);
  if (!encoded.ok()) return encoded.status();
  return Append(*encoded);
}

template <typename Report>
void SpooledIntake::AppendThen(Report report, uint8_t kind, Answer answer) {
  absl::StatusOr<Encoded> encoded = Encode(std::move(report), kind);
  if (!encoded.ok()) {
    answer(encoded.status());
    return;
  }
  const size_t bytes = encoded->payload.size();
  size_t waiting = 0;
  size_t waiting_bytes = 0;
  {
    absl::MutexLock lock(&queue_mu_);
    waiting = queue_.size();
    waiting_bytes = queued_bytes_;
    // One report alone is taken whatever its size.
    if (waiting == 0 || (waiting < kMaxQueuedAppends && waiting_bytes + bytes <= kMaxQueuedBytes)) {
      queue_.push_back({*std::move(encoded), std::move(answer)});
      queued_bytes_ += bytes;
      queued_.Signal();
      return;
    }
  }
  answer(absl::UnavailableError(absl::StrCat("server overloaded: ", waiting, " reports (",
                                             waiting_bytes,
                                             " bytes) waiting to be written to the spool")));
}

void SpooledIntake::Appender() {
  while (true) {
    QueuedAppend next;
    {
      absl::MutexLock lock(&queue_mu_);
      while (queue_.empty() && !ending_) queued_.Wait(&queue_mu_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= next.report.payload.size();
    }
    next.answer(Append(next.report));
  }
}

absl::Status SpooledIntake::Append(const Encoded& report) {
  absl::StatusOr<uint64_t> position = spool_->Append(report.kind, report.payload);
  bool refusing_began = false;
  int64_t refusing_ended = 0;
  {
    absl::MutexLock lock(&mu_);
    if (position.ok()) {
      ++appended_;
      refusing_ended = std::exchange(refused_, 0);
    } else {
      refusing_began = refused_++ == 0;
    }
  }
  if (refusing_began) {
    logging::Error("spool refusing reports: ", position.status().message(), "; ", spool_->Waiting(),
                   " reports (", spool_->Bytes(), " bytes) wait in the spool for the database");
  }
  if (refusing_ended > 0) {
    logging::Info("spool accepting reports again: ", refusing_ended,
                  " reports were refused meanwhile");
  }
  return position.status();
}

bool SpooledIntake::Pause(absl::Duration* wait) {
  absl::MutexLock lock(&mu_);
  AwaitMonotonic(
      mu_, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return stopping_; }, *wait);
  *wait = std::min(*wait * 2, options_.last_retry);
  return !stopping_;
}

void SpooledIntake::Unavailable(const absl::Status& error) {
  {
    absl::MutexLock lock(&mu_);
    if (unavailable_ || stopping_) return;
    unavailable_ = true;
    unavailable_since_ = absl::Now();
    appended_before_ = appended_;
  }
  logging::Error(
      "database unavailable, reports wait in the spool and writes are retried: ", error.message(),
      "; ", spool_->Waiting(), " reports (", spool_->Bytes(), " bytes) in the spool");
}

void SpooledIntake::Available() {
  absl::Duration lasted;
  uint64_t accepted = 0;
  {
    absl::MutexLock lock(&mu_);
    if (!unavailable_) return;
    unavailable_ = false;
    lasted = absl::Now() - unavailable_since_;
    accepted = appended_ - appended_before_;
  }
  logging::Info("database available again after ",
                absl::FormatDuration(absl::Trunc(lasted, absl::Milliseconds(1))),
                ", writing resumed: ", accepted, " reports accepted meanwhile, ", spool_->Waiting(),
                " waiting in the spool");
}

void SpooledIntake::Work(int index) {
  if (index == 0) {
    if (!Recover()) return;
  } else {
    absl::MutexLock lock(&mu_);
    while (!recovered_ && !stopping_) changed_.Wait(&mu_);
    if (stopping_) return;
  }
  absl::Time next_cleanup = absl::Now() + options_.position_cleanup;
  while (!stopping()) {
    std::vector<spool::Record> records = spool_->Take(options_.batch_size, absl::Seconds(1));
    if (!records.empty()) Write(std::move(records));
    if (index == 0 && absl::Now() >= next_cleanup) {
      DeleteGone();
      next_cleanup = absl::Now() + options_.position_cleanup;
    }
  }
}

bool SpooledIntake::Recover() {
  const std::string& spool = spool_->identity();
  storage::BoundValues values;
  values.AddText(spool);
  const Statement query = Statement::Fixed(kSelectPositions, std::move(values));
  absl::Duration wait = options_.first_retry;
  absl::StatusOr<std::vector<std::vector<std::string>>> rows;
  while (true) {
    if (stopping()) return false;
    rows = runner_.Query(query);
    if (rows.ok()) break;
    // Whatever the reason (the table missing too), no record may be written before.
    Unavailable(rows.status());
    if (!Pause(&wait)) return false;
  }
  const uint64_t oldest = spool_->OldestHeld();
  for (const std::vector<std::string>& row : *rows) {
    uint64_t first = 0, last = 0;
    if (row.size() != 2 || !absl::SimpleAtoi(row[0], &first) || !absl::SimpleAtoi(row[1], &last) ||
        last < oldest || last < first) {
      continue;
    }
    spool_->Done(std::max(first, oldest), last);
  }
  Available();
  DeleteGone();
  absl::MutexLock lock(&mu_);
  recovered_ = true;
  changed_.SignalAll();
  return true;
}

void SpooledIntake::DeleteGone() {
  storage::BoundValues values;
  values.AddText(spool_->identity());
  values.AddUint64(spool_->OldestHeld());
  const Statement statement = Statement::Fixed(kDeleteGone, std::move(values));
  const Statement* statements[] = {&statement};
  absl::Status result;
  // A failure is only put off: the rows are deleted at a later round.
  runner_.ExecuteBatch(statements, absl::MakeSpan(&result, 1));
}

absl::StatusOr<bool> SpooledIntake::PositionCommitted(const Range& range) {
  absl::StatusOr<std::vector<std::vector<std::string>>> rows = runner_.Query(
      PositionStatement(kSelectPosition, spool_->identity(), range.first, range.last));
  if (!rows.ok()) return rows.status();
  return rows->size() == 1 && rows->front().size() == 1 && rows->front().front() != "0";
}

SpooledIntake::Settled SpooledIntake::Settle(const Range& range,
                                             const std::function<TransactionResult()>& attempt,
                                             bool refusal_waits, absl::Status* refusal) {
  absl::Duration wait = options_.first_retry;
  bool unknown = false;  // the last attempt may have committed
  // Whether this range met the outage: only a success after a failure of its own ends it, not a
  // transaction that was sent before the outage began and ends after.
  bool failed = false;
  const auto available = [&] {
    if (failed) Available();
  };
  while (true) {
    if (stopping()) return Settled::kStopped;
    if (unknown) {
      absl::StatusOr<bool> committed = PositionCommitted(range);
      if (!committed.ok()) {
        failed = true;
        Unavailable(committed.status());
        if (!Pause(&wait)) return Settled::kStopped;
        continue;
      }
      available();
      if (*committed) return Settled::kCommitted;
      unknown = false;
    }
    const TransactionResult result = attempt();
    absl::Status error = result.error;
    switch (result.outcome) {
      case TransactionResult::Outcome::kCommitted:
        available();
        return Settled::kCommitted;
      case TransactionResult::Outcome::kRefused:
        // The range's position row taken already: a transaction of the same range whose outcome
        // was unknown did commit (its backend finished it after this side gave up on it).
        if (storage::SqlState(error) == "23505" &&
            absl::StrContains(error.message(), "monitor_spool_position")) {
          unknown = true;
          continue;
        }
        if (!storage::DatabaseUnavailable(error) && !refusal_waits) {
          available();
          *refusal = std::move(error);
          return Settled::kRefused;
        }
        break;
      case TransactionResult::Outcome::kFailed:
        unknown = true;
        break;
    }
    failed = true;
    Unavailable(error);
    if (!Pause(&wait)) return Settled::kStopped;
  }
}

void SpooledIntake::Write(std::vector<spool::Record> records) {
  const uint64_t first = records.front().position;
  const uint64_t last = records.back().position;
  std::vector<std::unique_ptr<WriteTask>> tasks;
  std::vector<uint64_t> positions;  // of each task's record
  tasks.reserve(records.size());
  positions.reserve(records.size());
  for (spool::Record& record : records) {
    std::unique_ptr<WriteTask> task;
    try {
      task = Decode(record);
    } catch (const std::bad_alloc&) {
    }
    if (task == nullptr) {
      logging::Error("spool record ", record.position, " (kind ", static_cast<int>(record.kind),
                     ", ", record.payload.size(), " bytes) is no report and is dropped");
      continue;
    }
    std::string().swap(record.payload);  // the decoded report holds what is needed
    tasks.push_back(std::move(task));
    positions.push_back(record.position);
  }
  records.clear();

  Failed failed;
  const Planned planned = Plan(tasks, options_.context, failed);
  const std::string& spool = spool_->identity();
  bool stopped = false;
  // The positions a part of the tasks covers: from its first record's (the Take's first for the
  // first part) to just before the next part's, so that together the parts cover the whole Take,
  // records that could not be read included.
  const auto range_of = [&](absl::Span<const Planned::Range> part) -> Range {
    if (part.empty()) return {first, last};
    const size_t begin = static_cast<size_t>(part.data() - planned.reports.data());
    const size_t end = begin + part.size();
    return {begin == 0 ? first : positions[begin],
            end == positions.size() ? last : positions[end] - 1};
  };
  const auto settled = [&](absl::Span<const Planned::Range> part, const Range& range) {
    spool_->Done(range.first, range.last);
    Count(part, failed);
  };
  // The part in one transaction, its rows joined, with its position row.
  const auto together = [&](absl::Span<const Planned::Range> part) {
    if (stopped) return true;
    if (!Joinable(planned, part)) return false;
    const Range range = range_of(part);
    std::vector<Statement> joined;
    try {
      joined = Join(planned, part);
    } catch (const std::exception&) {
      return false;  // written in halves, or alone
    }
    const Statement position = PositionStatement(kInsertPosition, spool, range.first, range.last);
    std::vector<const Statement*> statements;
    statements.reserve(joined.size() + 1);
    for (const Statement& statement : joined) statements.push_back(&statement);
    statements.push_back(&position);
    absl::Status refusal;
    switch (Settle(
        range, [&] { return runner_.ExecuteTransaction(statements); }, false, &refusal)) {
      case Settled::kCommitted:
        settled(part, range);
        return true;
      case Settled::kRefused:
        return false;
      case Settled::kStopped:
        stopped = true;
        return true;
    }
    return true;
  };
  // One report (or none: records that could not be read): in one transaction with its position
  // row; when refused, each statement under a savepoint, so that each fails alone as without a
  // spool, and the position row commits with whatever was stored.
  const auto alone = [&](absl::Span<const Planned::Range> part) {
    if (stopped || (!part.empty() && together(part))) return;
    if (stopped) return;
    const Range range = range_of(part);
    const std::vector<const Statement*> each = StatementsOf(planned, part);
    std::vector<absl::Status> results(each.size());
    const Statement position = PositionStatement(kInsertPosition, spool, range.first, range.last);
    const Statement* then[] = {&position};
    absl::Status refusal;
    const auto attempt = [&] {
      return runner_.ExecuteEachInTransaction(each, absl::MakeSpan(results), then);
    };
    // A refusal here is the position row's, or the database's own trouble: the records wait.
    if (Settle(range, attempt, true, &refusal) != Settled::kCommitted) {
      stopped = true;
      return;
    }
    LogFailed(planned, part, results, failed);
    settled(part, range);
  };
  WriteHalving(planned.reports, together, alone);
}

}  // namespace monitor::intake
