#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/node_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "intake/report_intake.h"
#include "metrics/server_metrics.h"

namespace monitor::intake {

// An agent's place in AgentShares: what it holds. Handed out by Admit and valid while it holds
// anything, that is until every admitted charge is given back by Release.
struct AgentPlace {
  std::string key;      // the agent's certificate (or subject)
  std::string subject;  // for log lines
  int64_t held = 0;     // bytes admitted and not given back
  int64_t charges = 0;  // charges admitted and not given back
  bool refusing = false;
  bool logged = false;
};

// The admission both intakes share, over a budget of bytes (pending reports, a spool's files) that
// the agents' reports hold: one agent's flood cannot push the others out. While less than half the
// budget is in use, any agent may take what is left of it. Past half, an agent that would hold more
// than its share (the budget divided among the agents holding bytes, itself included) is refused,
// UNAVAILABLE; an agent that holds nothing always gets one report in, whatever its size (the
// floor), and agents within their share are not refused. A lone agent may so take the whole
// budget; the whole budget spent is the caller's refusal, not the share's.
//
// A refusal episode of an agent begins with its first refusal by share and ends once it holds
// nothing or is admitted below half the budget: one Info line names it (the subject quoted), for at
// most kLoggedEpisodes episodes under way at once; the gauge of agents refused counts them all, and
// each refusal is counted by reason. What is kept is a place per agent that holds bytes, gone when
// it holds none (kept a while for the next report, kIdlePlaces at most). Thread-safe.
class AgentShares final {
 public:
  using Place = AgentPlace;

  static constexpr size_t kLoggedEpisodes = 32;
  static constexpr size_t kIdlePlaces = 1024;

  // `budget` names the budget in log lines and refusals ("max-pending-bytes"); `metrics` counts
  // the refusals and the agents refused, and must outlive this.
  AgentShares(std::string budget, const metrics::ServerMetrics& metrics);
  ~AgentShares();
  AgentShares(const AgentShares&) = delete;
  AgentShares& operator=(const AgentShares&) = delete;

  // Charges `bytes` to `agent`, or refuses them (null, `refusal` set to UNAVAILABLE): `used` bytes
  // of `total` are in use, these not counted (total <= 0: no bound, never refused).
  Place* Admit(const Agent& agent, int64_t bytes, int64_t used, int64_t total,
               absl::Status& refusal);
  // Gives back `bytes` admitted for `place`, once their report is done (or was not taken after
  // all). Each admitted charge is given back exactly once.
  void Release(Place* place, int64_t bytes);
  // For bytes that stay where they went once taken (a spool's records), and go later by the whole
  // budget's measure rather than report by report: the charge stays with the agent as held bytes,
  // but needs no Release; Scale takes them off.
  void Keep(Place* place);
  // Of the charges kept, `remaining` are still there (the others are gone, whose they were is not
  // known): each agent's holding is scaled down in that proportion (a place that then holds
  // nothing, and has no charge outstanding, goes). Nothing changes when `remaining` is not less
  // than the charges kept.
  void Scale(int64_t remaining);

  // Agents holding bytes, and the bytes `agent` holds.
  size_t Holders() const;
  int64_t Held(const Agent& agent) const;

 private:
  void EndEpisode(Place& place) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // After a charge of a place went or shrank: a place that now holds nothing and has no charge
  // outstanding is idle, no longer among the holders.
  void Forget(Place& place) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Past kIdlePlaces idle places, they go.
  void Sweep() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static bool Idle(const Place& place) { return place.charges == 0 && place.held <= 0; }

  const std::string budget_;
  const metrics::ServerMetrics& metrics_;
  metrics::Gauge& refusing_gauge_;

  mutable absl::Mutex mu_;
  // Places stay where they are while other agents come and go (a node map).
  absl::node_hash_map<std::string, Place> places_ ABSL_GUARDED_BY(mu_);
  size_t holders_ ABSL_GUARDED_BY(mu_) = 0;   // places that are not idle
  int64_t held_ ABSL_GUARDED_BY(mu_) = 0;     // what the places hold together
  int64_t kept_ ABSL_GUARDED_BY(mu_) = 0;     // charges kept and not scaled away
  size_t refusing_ ABSL_GUARDED_BY(mu_) = 0;  // places in a refusal episode
  size_t logged_ ABSL_GUARDED_BY(mu_) = 0;    // of those, the ones whose episode was logged
};

}  // namespace monitor::intake
