#include "host/readiness.h"

#include <string>
#include <utility>

#include "common/thread_name.h"
#include "logging/logging.h"

namespace monitor::host {

Readiness::Readiness(Ping ping, OnChange on_change, absl::Duration interval, absl::Duration window)
    : ping_(std::move(ping)),
      on_change_(std::move(on_change)),
      interval_(interval),
      window_(window) {}

Readiness::~Readiness() {
  {
    absl::MutexLock lock(&mu_);
    stopped_ = true;
  }
  stopping_.SignalAll();
  // A ping in progress is waited for, since the thread uses this object's members.
  if (thread_.joinable()) thread_.join();
}

void Readiness::AddLocalCheck(std::function<bool()> ok, std::string reason) {
  local_ok_ = std::move(ok);
  local_reason_ = std::move(reason);
}

void Readiness::Start() {
  Report();
  thread_ = std::thread([this] {
    NameThisThread("readiness");
    bool answering = true;  // false once a failed ping has been logged, until one succeeds
    while (true) {
      const absl::Status pinged = ping_();
      if (!pinged.ok() && answering) {
        logging::Error("readiness: the database does not answer: ", pinged.message());
      }
      answering = pinged.ok();
      const bool local_failing = local_ok_ != nullptr && !local_ok_();
      bool changed;
      {
        absl::MutexLock lock(&mu_);
        local_failing_ = local_failing;
        if (pinged.ok()) last_answer_ = MonotonicNow();
        changed = Judge();
      }
      if (changed) Report();
      absl::MutexLock lock(&mu_);
      if (stopping_.AwaitWithTimeout(&mu_, stopped_, interval_)) return;
    }
  });
}

void Readiness::SetServing(bool serving) {
  {
    absl::MutexLock lock(&mu_);
    serving_ = serving;
    if (!Judge()) return;
  }
  Report();
}

absl::Status Readiness::Check() const {
  absl::MutexLock lock(&mu_);
  // A copy of its own: a copied absl::Status shares its message with verdict_, which the ping
  // thread replaces (and frees) while the caller may still read it.
  return absl::Status(verdict_.code(), std::string(verdict_.message()));
}

bool Readiness::Judge() {
  absl::Status verdict;
  if (!serving_) {
    verdict = absl::UnavailableError("not serving");
  } else if (!last_answer_.has_value() || MonotonicSince(*last_answer_) > window_) {
    verdict = absl::UnavailableError("database unreachable");
  } else if (local_failing_) {
    verdict = absl::UnavailableError(local_reason_);
  }
  const bool changed = verdict.ok() != verdict_.ok();
  verdict_ = std::move(verdict);
  return changed;
}

void Readiness::Report() {
  // Held through the callback, with the verdict read inside it, so the last call carries the
  // newest state.
  absl::MutexLock report(&report_mu_);
  bool ready;
  {
    absl::MutexLock lock(&mu_);
    ready = verdict_.ok();
  }
  on_change_(ready);
}

}  // namespace monitor::host
