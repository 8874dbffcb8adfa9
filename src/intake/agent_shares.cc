/*
 * Keeps, under one mutex, a tally of bytes and outstanding charges per agent, and decides from it
 * whether a further report fits. A successful Admit opens a charge that the caller closes through
 * Release, which takes the bytes off, or Keep, which leaves them for Scale to shrink later. These
 * three end in Forget, which retires a place that became idle, and then Sweep, which may erase it,
 * so a caller must not use its Place pointer after closing its last charge.
 */
#include "intake/agent_shares.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/text.h"
#include "logging/logger.h"

namespace monitor::intake {

namespace {

// The most of a subject a log line shows.
constexpr size_t kLoggedSubject = 256;

// The key of `agent`'s place: its certificate (which holds its subject), or its subject alone.
std::string KeyOf(const Agent& agent) {
  const absl::string_view key = agent.certificate.empty() ? agent.subject : agent.certificate;
  return std::string(key.data(), key.size());
}

}  // namespace

AgentShares::AgentShares(std::string budget, const metrics::ServerMetrics& metrics)
    : budget_(std::move(budget)),
      metrics_(metrics),
      refusing_gauge_(metrics.intake().agents_refused) {}

AgentShares::~AgentShares() {
  absl::MutexLock lock(&mu_);
  // The gauge belongs to the metrics object, so episodes still under way are subtracted here, or
  // they would stay counted after this object is gone.
  refusing_gauge_.Add(-static_cast<double>(refusing_));
}

AgentShares::Place* AgentShares::Admit(const Agent& agent, int64_t bytes, int64_t used,
                                       int64_t total, absl::Status& refusal) {
  bytes = std::max<int64_t>(bytes, 0);
  const std::string key = KeyOf(agent);
  std::string line;
  Place* admitted = nullptr;
  {
    absl::MutexLock lock(&mu_);
    auto found = places_.find(key);
    // An idle place left in the map counts as absent, so its agent is admitted like a newcomer and
    // counted in holders_ again.
    Place* place = found == places_.end() || Idle(found->second) ? nullptr : &found->second;
    const bool pressed = total > 0 && used + bytes > total / 2;
    // A lone agent has the whole budget: that it is spent is the caller's refusal.
    if (pressed && place != nullptr && holders_ > 1) {
      // The agents holding bytes, this one among them: its share of the whole budget.
      const int64_t share = total / static_cast<int64_t>(holders_);
      // With total 100 and two holders the share is 50: an agent holding 45 is refused 10 more (55
      // > 50) once the budget is pressed. Taking the larger of share and bytes lets an agent whose
      // held count is 0 bring in a report bigger than its share.
      if (place->held + bytes > std::max(share, bytes)) {
        if (!place->refusing) {
          place->refusing = true;
          ++refusing_;
          refusing_gauge_.Add(1);
          if (logged_ < kLoggedEpisodes) {
            place->logged = true;
            ++logged_;
            const std::string subject =
                QuoteText(std::string_view(place->subject).substr(0, kLoggedSubject));
            line = absl::StrCat("agent ", subject, " holds ", place->held, " bytes of ", used,
                                ", more than its share of ", budget_, " ", total, " (", holders_,
                                " agents hold reports): its reports are refused until it holds "
                                "less");
          }
        }
        refusal = absl::UnavailableError(absl::StrCat(
            "server overloaded: this agent holds ", place->held, " bytes, its share of ", budget_,
            " is ", share, " while ", holders_, " agents hold reports; retry later"));
        MarkShareRefusal(refusal);
      } else {
        admitted = place;
      }
    } else {
      if (place == nullptr) {
        if (found == places_.end()) {
          found = places_.try_emplace(key).first;
          found->second.key = key;
          found->second.subject.assign(agent.subject.data(), agent.subject.size());
        }
        place = &found->second;
        ++holders_;
      } else if (!pressed && place->refusing) {
        EndEpisode(*place);
      }
      admitted = place;
    }
    if (admitted != nullptr) {
      held_ += bytes;
      admitted->held += bytes;
      // Counted even for zero bytes, which keeps the place from being idle until Release or Keep.
      ++admitted->charges;
    }
  }
  // Logged after the mutex is released, so writing the line does not hold up other agents.
  if (!line.empty()) logging::Info("", line);
  return admitted;
}

void AgentShares::Release(Place* place, int64_t bytes) {
  if (place == nullptr) return;
  absl::MutexLock lock(&mu_);
  // Scale may have shrunk held while this charge was open, so the bytes are capped: giving back
  // 100 when 50 are left takes off 50, not below zero.
  bytes = std::min(std::max<int64_t>(bytes, 0), place->held);
  place->held -= bytes;
  held_ -= bytes;
  --place->charges;
  Forget(*place);
  Sweep();
}

void AgentShares::Keep(Place* place) {
  if (place == nullptr) return;
  absl::MutexLock lock(&mu_);
  ++kept_;
  --place->charges;
  Forget(*place);
  Sweep();
}

void AgentShares::Scale(int64_t remaining) {
  absl::MutexLock lock(&mu_);
  remaining = std::max<int64_t>(remaining, 0);
  // Past this check kept_ is above zero, so the division is sound.
  if (remaining >= kept_) return;
  const double factor = static_cast<double>(remaining) / static_cast<double>(kept_);
  kept_ = remaining;
  held_ = 0;
  for (auto& [key, place] : places_) {
    // Forget must not see a place that was idle already, or holders_ would drop twice for it.
    if (Idle(place)) continue;
    // Rounds down: with 3 of 4 charges remaining, 100 bytes become 75 and 1 byte becomes 0. Bytes
    // of charges still open shrink too.
    place.held = static_cast<int64_t>(static_cast<double>(place.held) * factor);
    held_ += place.held;
    Forget(place);
  }
  Sweep();
}

void AgentShares::Forget(Place& place) {
  if (!Idle(place)) return;
  place.held = 0;
  --holders_;
  if (place.refusing) EndEpisode(place);
}

void AgentShares::Sweep() {
  if (places_.size() - holders_ <= kIdlePlaces) return;
  absl::erase_if(places_, [](const auto& entry) { return Idle(entry.second); });
}

void AgentShares::EndEpisode(Place& place) {
  place.refusing = false;
  --refusing_;
  refusing_gauge_.Add(-1);
  // Frees the log slot only if this episode took one.
  if (std::exchange(place.logged, false)) --logged_;
}

size_t AgentShares::Holders() const {
  absl::MutexLock lock(&mu_);
  return holders_;
}

int64_t AgentShares::Held(const Agent& agent) const {
  const std::string key = KeyOf(agent);
  absl::MutexLock lock(&mu_);
  auto found = places_.find(key);
  return found == places_.end() ? 0 : found->second.held;
}

}  // namespace monitor::intake
