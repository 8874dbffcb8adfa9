// SpooledIntake's appends: a report encoded into a spool record, the bounds on what waits for its
// sync (and the agents' shares of it and of the spool), and the answer each append turns into,
// with the episodes of refusals it opens and ends (one Error line as one begins, one Info line as
// it ends).

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "intake/spooled_intake.h"
#include "logging/logger.h"
#include "spool/record_format.h"

namespace monitor::intake {

namespace {

// The kind byte of a spool record: which report its payload (the report's wire form) holds, one
// more than the report's index in Report (1 system information ... 6 network interfaces).
// Written to disk: never renumbered.
uint8_t KindOf(const Report& report) { return static_cast<uint8_t>(report.index() + 1); }

}  // namespace

void SpooledIntake::Accept(Report report, const Agent& agent, Answer answer) {
  const uint8_t kind = KindOf(report);
  // What an agent sent beyond the schema is never written: it takes no room in the spool.
  DropUnknownFields(report);
  std::string payload;
  try {
    payload = MessageOf(report).SerializeAsString();
  } catch (const std::bad_alloc&) {
    answer(NoMemoryToHold(), {});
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
    answer(Overloaded(waiting, static_cast<int64_t>(waiting_bytes), "to be written to the spool"),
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

}  // namespace monitor::intake
