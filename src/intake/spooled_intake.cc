// SpooledIntake's life: the spool opened (what its recovery found logged), the writers started,
// the ranges the last run stored marked done before any record is taken, the writers' loop of
// Takes with their back-off and the episodes of an unavailable database (one Error line as one
// begins, one Info line as it ends), and stopping. Appends are in spooled_intake_append.cc, a
// Take's writing in spooled_intake_write.cc, its transactions settled in spooled_intake_settle.cc.

#include "intake/spooled_intake.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/thread_name.h"
#include "intake/spool_position_rows.h"
#include "logging/logger.h"

namespace monitor::intake {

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
      instruments_(options_.metrics),
      metrics_(instruments_.get()),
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

}  // namespace monitor::intake
