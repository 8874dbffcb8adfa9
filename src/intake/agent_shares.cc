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

}  // namespace

AgentShares::AgentShares(std::string budget, const metrics::ServerMetrics& metrics)
    : budget_(std::move(budget)),
      metrics_(metrics),
      refusing_gauge_(metrics.intake().agents_refused) {}

AgentShares::~AgentShares() {
  absl::MutexLock lock(&mu_);
  refusing_gauge_.Add(-static_cast<double>(refusing_));
}

AgentShares::Place* AgentShares::Admit(const Agent& agent, int64_t bytes, int64_t used,
                                       int64_t total, absl::Status& refusal) {
  bytes = std::max<int64_t>(bytes, 0);
  std::string line;
  Place* admitted = nullptr;
  {
    absl::MutexLock lock(&mu_);
    auto found = places_.find(agent.key);
    Place* place = found == places_.end() ? nullptr : &found->second;
    const bool pressed = total > 0 && used + bytes > total / 2;
    if (pressed && place != nullptr) {
      // The agents holding bytes, this one among them: its share of the whole budget.
      const int64_t share = total / static_cast<int64_t>(places_.size());
      if (place->held + bytes > std::max(share, bytes)) {
        if (!place->refusing) {
          place->refusing = true;
          ++refusing_;
          refusing_gauge_.Add(1);
          if (logged_ < kLoggedEpisodes) {
            place->logged = true;
            ++logged_;
            std::string subject =
                QuoteText(std::string_view(place->subject).substr(0, kLoggedSubject));
            line =
                absl::StrCat("agent ", subject, " holds ", place->held, " bytes of ", used,
                             ", more than its share of ", budget_, " ", total, " (", places_.size(),
                             " agents hold reports): its reports are refused until it holds "
                             "less");
          }
        }
        refusal = absl::UnavailableError(absl::StrCat(
            "server overloaded: this agent holds ", place->held, " bytes, its share of ", budget_,
            " is ", share, " while ", places_.size(), " agents hold reports; retry later"));
        MarkShareRefusal(refusal);
      } else {
        admitted = place;
      }
    } else {
      if (place == nullptr) {
        place = &places_[agent.key];
        place->key = agent.key;
        place->subject = agent.subject;
      } else if (!pressed && place->refusing) {
        EndEpisode(*place);
      }
      admitted = place;
    }
    if (admitted != nullptr) {
      held_ += bytes;
      admitted->held += bytes;
      ++admitted->charges;
    }
  }
  if (!line.empty()) logging::Info("", line);
  return admitted;
}

void AgentShares::Release(Place* place, int64_t bytes) {
  if (place == nullptr) return;
  absl::MutexLock lock(&mu_);
  bytes = std::min(std::max<int64_t>(bytes, 0), place->held);
  place->held -= bytes;
  held_ -= bytes;
  --place->charges;
  Forget(*place);
}

void AgentShares::Keep(Place* place) {
  if (place == nullptr) return;
  absl::MutexLock lock(&mu_);
  --place->charges;
  Forget(*place);
}

void AgentShares::Scale(int64_t held) {
  absl::MutexLock lock(&mu_);
  if (held >= held_) return;
  held = std::max<int64_t>(held, 0);
  const double factor = held_ > 0 ? static_cast<double>(held) / static_cast<double>(held_) : 0;
  held_ = 0;
  for (auto it = places_.begin(); it != places_.end();) {
    Place& place = it->second;
    place.held = static_cast<int64_t>(static_cast<double>(place.held) * factor);
    held_ += place.held;
    if (place.held > 0 || place.charges > 0) {
      ++it;
      continue;
    }
    if (place.refusing) EndEpisode(place);
    places_.erase(it++);
  }
}

void AgentShares::Forget(Place& place) {
  if (place.charges > 0 || place.held > 0) return;
  if (place.refusing) EndEpisode(place);
  places_.erase(places_.find(place.key));
}

void AgentShares::EndEpisode(Place& place) {
  place.refusing = false;
  --refusing_;
  refusing_gauge_.Add(-1);
  if (std::exchange(place.logged, false)) --logged_;
}

size_t AgentShares::Holders() const {
  absl::MutexLock lock(&mu_);
  return places_.size();
}

int64_t AgentShares::Held(const Agent& agent) const {
  absl::MutexLock lock(&mu_);
  auto found = places_.find(agent.key);
  return found == places_.end() ? 0 : found->second.held;
}

}  // namespace monitor::intake
