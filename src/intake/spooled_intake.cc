#include "intake/spooled_intake.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "common/memory.h"
#include "common/thread_name.h"
#include "intake/memory_budget.h"
#include "intake/planner.h"
#include "logging/logger.h"
#include "spool/record_format.h"
#include "storage/connection.h"

namespace monitor::intake {

using storage::Statement;
using storage::TransactionResult;

namespace {

// The kind byte of a spool record: which report its payload (the report's wire form) holds, one
// more than the report's index in Report (1 system information ... 6 network interfaces).
// Written to disk: never renumbered.
uint8_t KindOf(const Report& report) { return static_cast<uint8_t>(report.index() + 1); }

// The most a position row can hold (a bigint).
constexpr uint64_t kMaxPosition = std::numeric_limits<int64_t>::max();

constexpr char kInsertPosition[] =
    "INSERT INTO monitor_spool_position (spool, first_position, last_position) "
    "VALUES ($1, $2, $3)";
constexpr char kSelectPosition[] =
    "SELECT count(*) FROM monitor_spool_position "
    "WHERE spool = $1 AND first_position = $2 AND last_position = $3";
constexpr char kSelectPositions[] =
    "SELECT first_position, last_position FROM monitor_spool_position "
    "WHERE spool = $1 AND last_position >= $2 AND first_position <= $3";
constexpr char kDeleteGone[] =
    "DELETE FROM monitor_spool_position WHERE spool = $1 AND last_position < $2";

// Whether `error` refuses a position row because another row of the spool overlaps its range:
// the exclusion constraint (23P01) or, for the same first position, the primary key (23505).
bool PositionConflict(const absl::Status& error) {
  const std::string state = storage::SqlState(error);
  return (state == "23P01" || state == "23505") &&
         absl::StrContains(error.message(), "monitor_spool_position");
}

// The statement that stores (or asks for) a position row of `spool`, first..last.
Statement PositionStatement(const char* text, const std::string& spool, uint64_t first,
                            uint64_t last) {
  storage::BoundValues values;
  values.AddText(spool);
  values.AddUint64(first);
  values.AddUint64(last);
  return Statement::Fixed(text, std::move(values));
}

// The writer task of a payload holding a report of the kind Report's alternative I (or a later one)
// names; null when `index` names none or the payload cannot be read.
template <size_t I = 0>
std::unique_ptr<WriteTask> DecodeAs(size_t index, const std::string& payload) {
  if constexpr (I < kReportKinds) {
    if (index != I) return DecodeAs<I + 1>(index, payload);
    std::variant_alternative_t<I, Report> report;
    if (!report.ParseFromString(payload)) return nullptr;
    auto task = std::make_unique<WriteTask>(std::move(report));
    task->accepted_at = WriteTask::kUnknownTime;
    return task;
  } else {
    return nullptr;
  }
}

// The writer task of a spool record (the inverse of KindOf); null when its kind or payload
// cannot be read.
std::unique_ptr<WriteTask> Decode(const spool::Record& record) {
  if (record.kind == 0) return nullptr;
  return DecodeAs(record.kind - size_t{1}, record.payload);
}

}  // namespace

absl::StatusOr<std::unique_ptr<SpooledIntake>> SpooledIntake::Start(
    storage::StatementRunner& runner, spool::SpoolOptions spool_options,
    SpooledIntakeOptions options) {
  const std::string dir = spool_options.dir.string();
  const int64_t max_spool_bytes = spool_options.max_bytes;
  spool_options.gather = options.gather;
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
                  ", a record the process did not finish writing (never acknowledged), or damage "
                  "to the last records written; their positions are not used again");
  }
  for (const spool::Recovery::Damage& damage : recovery.damaged) {
    logging::Error("spool ", dir, ": ", damage.bytes, " damaged bytes in ", damage.segment,
                   " at offset ", damage.offset,
                   " skipped: the reports recorded there are lost; the records after them are "
                   "written");
  }
  if (options.writers <= 0) {
    const int64_t limit = runner.max_open_conns();
    options.writers = limit > 0 ? static_cast<int>(std::min<int64_t>(limit, 1024)) : 16;
  }
  std::unique_ptr<SpooledIntake> intake(
      new SpooledIntake(runner, *std::move(opened), dir, max_spool_bytes, std::move(options)));
  try {
    for (int i = 0; i < intake->options_.writers; ++i) {
      intake->writers_.emplace_back([raw = intake.get(), i] { raw->Work(i); });
    }
  } catch (const std::system_error& error) {
    // The destructor stops and joins the threads that started.
    return absl::UnavailableError(absl::StrCat("cannot start a spool writer: ", error.what()));
  }
  return intake;
}

SpooledIntake::SpooledIntake(storage::StatementRunner& runner, std::unique_ptr<spool::Spool> spool,
                             std::string dir, int64_t max_spool_bytes, SpooledIntakeOptions options)
    : runner_(runner),
      spool_(std::move(spool)),
      dir_(std::move(dir)),
      max_spool_bytes_(max_spool_bytes),
      options_(std::move(options)),
      own_metrics_(options_.metrics == nullptr ? std::make_unique<OwnMetrics>() : nullptr),
      metrics_(options_.metrics != nullptr ? *options_.metrics : own_metrics_->metrics),
      decoded_(options_.max_decoded_bytes),
      // A Take whose records, decoded, take a writer's share of the budget at most.
      take_bytes_(options_.max_decoded_bytes > 0
                      ? std::max<int64_t>(
                            1, options_.max_decoded_bytes / options_.writers / kDecodedPerWireByte)
                      : 0),
      held_at_open_(spool_->Waiting()),
      bytes_at_open_(spool_->Bytes()),
      queued_shares_("the reports waiting for the disk", metrics_),
      spool_shares_("spool max-bytes", metrics_) {}

SpooledIntake::~SpooledIntake() {
  {
    // What was accepted is still appended and answered: the spool's sync task answers it.
    absl::MutexLock lock(&appends_mu_);
    ending_ = true;
  }
  // Counted down by answers, which take no lock: looked at every millisecond, at the end only.
  while (appending_.load() > 0) absl::SleepFor(absl::Milliseconds(1));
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
  decoded_.Close();
  return spool_->Waiting();
}

double SpooledIntake::OldestAgeSeconds() const {
  const std::optional<absl::Time> oldest = spool_->OldestWaitingAppended();
  if (!oldest.has_value()) return 0;
  return std::max(0.0, absl::ToDoubleSeconds(absl::Now() - *oldest));
}

bool SpooledIntake::Unreadable() const { return unreadable_.load(); }

void SpooledIntake::Noted(const spool::Taken& taken) {
  for (const spool::Recovery::Damage& damage : taken.damaged) {
    logging::Error("spool ", dir_, ": ", damage.bytes, " bytes in ", damage.segment, " at offset ",
                   damage.offset,
                   " damaged since the spool was opened, skipped: the reports recorded there are "
                   "lost; the records after them are written");
  }
  if (!taken.read.has_value()) return;
  // While the segment files cannot be read, the spool's Takes wait out their wait (a second)
  // before they try again.
  unreadable_.store(!taken.read->ok());
  if (taken.read->ok()) {
    logging::Info("spool ", dir_, ": the segment files can be read again; writing resumes");
  } else {
    logging::Error("spool ", dir_, ": cannot read the segment files: ", taken.read->message(),
                   "; the reports in them wait, and reading is tried again every second");
  }
}

bool SpooledIntake::Unavailable() const {
  absl::MutexLock lock(&mu_);
  return unavailable_;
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

void SpooledIntake::Accept(Report report, const Agent& agent, Answer answer) {
  const uint8_t kind = KindOf(report);
  // What an agent sent beyond the schema is never written: it takes no room in the spool.
  DropUnknownFields(report);
  std::string payload;
  try {
    payload = MessageOf(report).SerializeAsString();
  } catch (const std::bad_alloc&) {
    answer(absl::ResourceExhaustedError("server out of memory: the report cannot be held"), {});
    return;
  }
  const size_t bytes = payload.size();
  size_t waiting = 0;
  size_t waiting_bytes = 0;
  bool ending = false;
  bool taken = false;
  absl::Status refusal;
  AgentPlace* queued_place = nullptr;
  AgentPlace* spool_place = nullptr;
  {
    absl::MutexLock lock(&appends_mu_);
    waiting = appending_.load();
    waiting_bytes = appending_bytes_.load();
    ending = ending_;
    // One report alone is taken whatever its size.
    taken = !ending && (waiting == 0 ||
                        (waiting < kMaxQueuedAppends && waiting_bytes + bytes <= kMaxQueuedBytes));
    if (taken) {
      const auto size = static_cast<int64_t>(bytes);
      queued_place = queued_shares_.Admit(agent, size, static_cast<int64_t>(waiting_bytes),
                                          static_cast<int64_t>(kMaxQueuedBytes), refusal);
      if (queued_place != nullptr) {
        // In the spool's files a record takes its header too.
        spool_place =
            spool_shares_.Admit(agent, size + static_cast<int64_t>(spool::kRecordHeaderSize),
                                spool_->Bytes(), max_spool_bytes_, refusal);
        if (spool_place == nullptr) queued_shares_.Release(queued_place, size);
      }
      taken = spool_place != nullptr;
    }
    if (taken) {
      appending_.fetch_add(1);
      appending_bytes_.fetch_add(bytes);
    }
  }
  if (ending) {
    answer(absl::UnavailableError("server stopping: the report is not taken"), {});
    return;
  }
  if (!refusal.ok()) {
    answer(std::move(refusal), {});
    return;
  }
  if (!taken) {
    answer(absl::UnavailableError(absl::StrCat("server overloaded: ", waiting, " reports (",
                                               waiting_bytes,
                                               " bytes) waiting to be written to the spool")),
           {});
    return;
  }
  spool_->AppendThen(kind, std::move(payload),
                     [this, bytes, queued_place, spool_place,
                      answer = std::move(answer)](absl::StatusOr<uint64_t> position) {
                       const absl::Status answered = Appended(position);
                       queued_shares_.Release(queued_place, static_cast<int64_t>(bytes));
                       // In the spool, the bytes stay the agent's until the spool's files shrink.
                       if (position.ok()) {
                         spool_shares_.Keep(spool_place);
                       } else {
                         spool_shares_.Release(
                             spool_place, static_cast<int64_t>(bytes + spool::kRecordHeaderSize));
                       }
                       appending_bytes_.fetch_sub(bytes);
                       appending_.fetch_sub(1);
                       // Nothing of the intake's is used from here on: its destructor may be under
                       // way.
                       answer(answered, {});
                     });
  // Answers of earlier calls, given here by a thread that is awake already, before it goes back
  // to reading calls.
  spool_->HelpAnswer();
}

absl::Status SpooledIntake::Appended(const absl::StatusOr<uint64_t>& position) {
  if (position.ok()) {
    appended_.fetch_add(1, std::memory_order_relaxed);
    // A group's answers share one outcome and follow the last group's, so the first success
    // after refusals sees refusing_ set.
    if (!refusing_.load(std::memory_order_acquire)) return absl::OkStatus();
  }
  bool refusing_began = false;
  int64_t refusing_ended = 0;
  {
    absl::MutexLock lock(&mu_);
    if (position.ok()) {
      refusing_ended = std::exchange(refused_, 0);
    } else {
      refusing_began = refused_++ == 0;
    }
    refusing_.store(refused_ > 0, std::memory_order_release);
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
  // Another writer finding the database available again ends the pause: the writers do not
  // wait out their back-off once it answers.
  const uint64_t outages_ended = outages_ended_;
  options_.clock->Pause(
      mu_,
      [this, outages_ended]()
          ABSL_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || outages_ended_ != outages_ended; },
      *wait);
  *wait = std::min(*wait * 2, options_.last_retry);
  return !stopping_;
}

SpooledIntake::Attempt SpooledIntake::BeginAttempt() const {
  absl::MutexLock lock(&mu_);
  return {outages_ended_, options_.clock->Now()};
}

void SpooledIntake::Unavailable(const absl::Status& error, const Attempt& attempt) {
  {
    absl::MutexLock lock(&mu_);
    if (unavailable_ || stopping_ || outages_ended_ != attempt.outages_ended) return;
    unavailable_ = true;
    // The outage began when the attempt that met it did, not when that attempt gave up (a
    // silent network takes tens of seconds to be found).
    unavailable_since_ = attempt.began;
    appended_before_ = appended_.load();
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
    ++outages_ended_;
    lasted = options_.clock->Now() - unavailable_since_;
    accepted = appended_.load() - appended_before_;
  }
  logging::Info("database available again after ",
                absl::FormatDuration(absl::Trunc(lasted, absl::Milliseconds(1))),
                ", writing resumed: ", accepted, " reports accepted meanwhile, ", spool_->Waiting(),
                " waiting in the spool");
}

void SpooledIntake::Work(int index) {
  NameThisThread("spool-writer");
  if (index == 0) {
    if (!Recover()) return;
  } else {
    absl::MutexLock lock(&mu_);
    while (!recovered_ && !stopping_) changed_.Wait(&mu_);
    if (stopping_) return;
  }
  absl::Time next_cleanup = options_.clock->Now() + options_.position_cleanup;
  absl::Duration backoff = options_.first_retry;
  while (!stopping()) {
    spool::Taken taken = spool_->Take(options_.batch_size, take_bytes_, absl::Seconds(1));
    Noted(taken);
    if (!taken.records.empty()) {
      Write(std::move(taken.records), &backoff);
      // Of the records this process appended, those not done yet.
      spool_shares_.Scale(static_cast<int64_t>(spool_->Waiting()));
    }
    if (index == 0 && options_.clock->Now() >= next_cleanup) {
      DeleteGone();
      next_cleanup = options_.clock->Now() + options_.position_cleanup;
    }
  }
}

absl::StatusOr<uint64_t> SpooledIntake::MarkCommitted(uint64_t from, uint64_t to) {
  absl::StatusOr<std::vector<std::vector<std::string>>> rows =
      runner_.Query(PositionStatement(kSelectPositions, spool_->identity(), from, to));
  if (!rows.ok()) return rows.status();
  uint64_t covered = 0;
  for (const std::vector<std::string>& row : *rows) {
    uint64_t first = 0, last = 0;
    if (row.size() != 2 || !absl::SimpleAtoi(row[0], &first) || !absl::SimpleAtoi(row[1], &last) ||
        last < first) {
      continue;
    }
    first = std::max(first, from);
    last = std::min(last, to);
    if (first > last) continue;
    spool_->Done(first, last);
    covered += last - first + 1;
  }
  return covered;
}

bool SpooledIntake::Recover() {
  absl::Duration wait = options_.first_retry;
  uint64_t left = 0;
  while (true) {
    if (stopping()) return false;
    const Attempt outages = BeginAttempt();
    absl::StatusOr<uint64_t> marked = MarkCommitted(spool_->OldestHeld(), kMaxPosition);
    if (marked.ok()) {
      // Nothing of this process's is done yet, and its positions follow those of the last run.
      left = held_at_open_ - std::min(held_at_open_, *marked);
      break;
    }
    // Whatever the reason (the table missing too), no record may be written before.
    Unavailable(marked.status(), outages);
    if (!Pause(&wait)) return false;
  }
  Available();
  if (left > 0) {
    const std::optional<absl::Time> oldest = spool_->OldestWaitingAppended();
    const absl::Duration age = oldest.has_value()
                                   ? std::max(options_.clock->Now() - *oldest, absl::ZeroDuration())
                                   : absl::ZeroDuration();
    logging::Info("spool: the last run left ", left, " reports waiting (", bytes_at_open_,
                  " bytes of segment files), the oldest written ",
                  absl::FormatDuration(absl::Trunc(age, absl::Seconds(1))),
                  " ago; they are written before the reports of this run");
  }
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
                                             bool refusal_waits) {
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
    // An attempt that fails after another writer found the database available again belongs to
    // the outage that ended, not to a new one.
    const Attempt outages = BeginAttempt();
    if (unknown) {
      absl::StatusOr<bool> committed = PositionCommitted(range);
      if (!committed.ok()) {
        failed = true;
        Unavailable(committed.status(), outages);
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
        // Another transaction stored some of these positions: one an earlier process left in the
        // database, or an earlier try of this range whose outcome was unknown.
        if (PositionConflict(error)) {
          available();
          return Settled::kConflict;
        }
        if (!storage::DatabaseUnavailable(error) && !refusal_waits) {
          available();
          return Settled::kRefused;
        }
        break;
      case TransactionResult::Outcome::kFailed:
        unknown = true;
        break;
    }
    failed = true;
    Unavailable(error, outages);
    if (!Pause(&wait)) return Settled::kStopped;
  }
}

void SpooledIntake::Write(std::vector<spool::Record> records, absl::Duration* backoff) {
  const Range taken{records.front().position, records.back().position};
  // What the records may take once decoded, held until they are written, so that writers never
  // hold more than the budget together, whatever the records hold.
  int64_t bound = 0;
  bool large = false;
  for (const spool::Record& record : records) {
    bound += static_cast<int64_t>(record.payload.size()) * kDecodedPerWireByte;
    large = large || record.payload.size() >= kLargeRecord;
  }
  const BudgetHold hold(decoded_, bound);
  if (stopping()) return;  // the records stay in the spool for the next start
  WriteHeld(std::move(records), taken, backoff);
  // What a large record decoded to is free now, but its pieces would stay with this thread's
  // allocator, and the next large one, decoded by another writer, would add to them.
  if (large) ReturnFreeMemory();
}

void SpooledIntake::WriteHeld(std::vector<spool::Record> records, const Range& taken,
                              absl::Duration* backoff) {
  std::vector<std::unique_ptr<WriteTask>> tasks;
  std::vector<uint64_t> positions;  // of each task's record
  tasks.reserve(records.size());
  positions.reserve(records.size());
  for (spool::Record& record : records) {
    std::unique_ptr<WriteTask> task;
    try {
      task = Decode(record);
    } catch (const std::bad_alloc&) {
      // The memory's fault, not the record's: the whole Take waits in the spool and is read
      // again after a pause, once what the other writers hold may have been freed.
      const uint64_t position = record.position;
      const size_t bytes = record.payload.size();
      tasks.clear();
      records.clear();
      spool_->Return(taken.first, taken.last);
      logging::Error("no memory to decode spool record ", position, " (", bytes,
                     " bytes): records ", taken.first, " to ", taken.last,
                     " stay in the spool and are read again");
      Pause(backoff);
      return;
    }
    if (task == nullptr) {
      logging::Error("spool record ", record.position, " (kind ", static_cast<int>(record.kind),
                     ", ", record.payload.size(), " bytes) is no report and is dropped");
      continue;
    }
    if (record.appended.has_value()) {
      // Its answer time on the clock the commit time is read from.
      task->accepted_at = std::chrono::steady_clock::now() -
                          absl::ToChronoNanoseconds(absl::Now() - *record.appended);
    }
    std::string().swap(record.payload);  // the decoded report holds what is needed
    tasks.push_back(std::move(task));
    positions.push_back(record.position);
  }
  records.clear();

  Failed failed;
  const Planned planned = Plan(tasks, options_.context, failed);
  // Past the reading: should the process end from here on (waiting for the database, say), the
  // records are not taken for what ended it.
  spool_->Prepared(taken.first, taken.last);
  // The positions a part of the tasks covers: from its first record's (the Take's first for the
  // first part) to just before the next part's, so that together the parts cover the whole Take,
  // records that could not be read included.
  const auto range_of = [&](absl::Span<const Planned::Range> part) -> Range {
    if (part.empty()) return taken;
    const size_t begin = static_cast<size_t>(part.data() - planned.reports.data());
    const size_t end = begin + part.size();
    return {begin == 0 ? taken.first : positions[begin],
            end == positions.size() ? taken.last : positions[end] - 1};
  };
  // Stops at a part left unsettled: stopped, or a conflict (resolved below).
  Settled settled = Settled::kCommitted;
  for (HalvingWriter parts(planned.reports); settled == Settled::kCommitted;) {
    const std::optional<absl::Span<const Planned::Range>> part = parts.Next();
    if (!part.has_value()) break;
    const Range range = range_of(*part);
    settled = part->empty() ? Settled::kRefused : WriteJoined(planned, *part, range);
    if (settled == Settled::kRefused) {
      if (part->size() > 1) {
        parts.Refused();
        settled = Settled::kCommitted;
        continue;
      }
      settled = WriteEach(planned, *part, range, failed);
    }
    if (settled == Settled::kCommitted) {
      spool_->Done(range.first, range.last);
      CountSettled(metrics_, *part, failed);
    }
  }
  if (settled == Settled::kConflict) {
    ResolveConflict(taken, backoff);
  } else if (settled == Settled::kCommitted) {
    *backoff = options_.first_retry;
  }
}

SpooledIntake::Settled SpooledIntake::WriteJoined(const Planned& planned,
                                                  absl::Span<const Planned::Range> part,
                                                  const Range& range) {
  if (!Joinable(planned, part)) return Settled::kRefused;
  std::vector<Statement> joined;
  try {
    joined = Join(planned, part);
  } catch (const std::exception&) {
    return Settled::kRefused;  // written in halves, or alone
  }
  const Statement position =
      PositionStatement(kInsertPosition, spool_->identity(), range.first, range.last);
  std::vector<const Statement*> statements;
  statements.reserve(joined.size() + 1);
  statements.push_back(&position);
  for (const Statement& statement : joined) statements.push_back(&statement);
  return Settle(
      range, [&] { return runner_.ExecuteTransaction(statements); }, false);
}

SpooledIntake::Settled SpooledIntake::WriteEach(const Planned& planned,
                                                absl::Span<const Planned::Range> part,
                                                const Range& range, Failed& failed) {
  const std::vector<const Statement*> each = StatementsOf(planned, part);
  const Statement position =
      PositionStatement(kInsertPosition, spool_->identity(), range.first, range.last);
  const Statement* then[] = {&position};
  // First a trial, rolled back, which tells the statements that fail; they are logged before the
  // commit that marks the record done, so that a process ending in between logs them again at
  // its next start rather than never: at least once (twice at worst, for such an end), the
  // lines an operator could replay being the refused ones, which stored nothing.
  std::vector<absl::Status> tried(each.size());
  bool trial_ran = false;
  Settled settled = Settle(
      range,
      [&] {
        TransactionResult result =
            runner_.ExecuteEachInTransaction(each, absl::MakeSpan(tried), then, false);
        trial_ran = result.outcome == TransactionResult::Outcome::kCommitted;
        return result;
      },
      true);
  // Settled otherwise, or committed by an earlier try (which logged before it committed).
  if (settled != Settled::kCommitted || !trial_ran) return settled;
  LogFailed(planned, part, tried, failed);
  std::vector<absl::Status> results(each.size());
  const auto attempt = [&] {
    return runner_.ExecuteEachInTransaction(each, absl::MakeSpan(results), then, true);
  };
  settled = Settle(range, attempt, true);
  if (settled != Settled::kCommitted) return settled;
  // A statement that failed now and not in the trial (a refusal of the moment) is logged after
  // the commit: once, unless the process ends first.
  std::vector<absl::Status> new_failures(each.size());
  for (size_t i = 0; i < each.size(); ++i) {
    if (tried[i].ok()) new_failures[i] = results[i];
  }
  LogFailed(planned, part, new_failures, failed);
  return settled;
}

bool SpooledIntake::ResolveConflict(const Range& taken, absl::Duration* wait) {
  const Attempt outages = BeginAttempt();
  absl::StatusOr<uint64_t> marked = MarkCommitted(taken.first, taken.last);
  // What is not done goes back to be taken again; its write may meet the same conflict once
  // more only if another transaction commits part of it meanwhile.
  spool_->Return(taken.first, taken.last);
  if (marked.ok()) {
    logging::Info("spool positions ", taken.first, " to ", taken.last,
                  " overlap a range another transaction stored (one an earlier process left "
                  "in the database, or an earlier try of this one): ",
                  *marked, " of them are marked stored, the rest is written again");
  } else {
    Unavailable(marked.status(), outages);
  }
  return Pause(wait);
}

}  // namespace monitor::intake
