#include "host/readiness.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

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
  if (thread_.joinable()) thread_.join();
}

void Readiness::Start() {
  Report();
  thread_ = std::thread([this] {
    while (true) {
      const absl::Status pinged = ping_();
      bool changed;
      {
        absl::MutexLock lock(&mu_);
        if (pinged.ok()) {
          last_answer_ = absl::Now();
        } else {
          last_error_ = std::string(pinged.message());
        }
        changed = Judge();
      }
      if (changed) Report();
      absl::MutexLock lock(&mu_);
      auto stopped = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopped_; };
      if (mu_.AwaitWithTimeout(absl::Condition(&stopped), interval_)) return;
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
  const absl::Duration since = absl::Now() - last_answer_;
  if (!serving_) {
    verdict = absl::UnavailableError("not serving");
  } else if (last_answer_ == absl::InfinitePast()) {
    verdict = absl::UnavailableError("the database has not answered yet: " + last_error_);
  } else if (since > window_) {
    verdict = absl::UnavailableError(absl::StrCat(
        "the database has not answered for ",
        absl::FormatDuration(absl::Trunc(since, absl::Seconds(1))), ": ", last_error_));
  }
  const bool changed = verdict.ok() != verdict_.ok();
  verdict_ = std::move(verdict);
  return changed;
}

void Readiness::Report() {
  absl::MutexLock report(&report_mu_);
  bool ready;
  {
    absl::MutexLock lock(&mu_);
    ready = verdict_.ok();
  }
  on_change_(ready);
}

}  // namespace monitor::host
