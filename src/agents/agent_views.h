#pragma once

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "agents/agent_table.h"

namespace monitor::agents {

// What /agents answers, as JSON: the fleet's totals, then `agents` (all of them, or the silent
// ones only with `silent_only`), silent ones first, the most recently silent first, then the
// reporting ones by system number:
//   {"now": "...Z", "silent_after_seconds": 600, "agents_total": 2, "reporting": 1, "silent": 1,
//    "connected": 1, "untracked_reports": 0, "agents": [{"sys_no": "...", "subject": "...",
//    "state": "silent", "first_seen": "...Z", "last_seen": "...Z",
//    "seconds_since_last_report": 912.5, "peer": "ipv4:...", "connected": false,
//    "reports": {"system_info": 1, "alarm": 0, ...}}, ...]}
// An agent is connected when `open_peers` (this server's open connections) holds its peer.
// Texts an agent wrote are escaped so that they stay text wherever the JSON is put (<, > and &
// too); bytes that are not UTF-8 become U+FFFD.
std::string AgentsJson(std::vector<Agent> agents, absl::Time now, absl::Duration silent_after,
                       bool silent_only, uint64_t untracked_reports,
                       const absl::flat_hash_set<std::string>& open_peers);

// The page at /: HTML with its script and style inside, no asset from elsewhere. It reads
// /agents and shows the totals and a table of the agents that can be sorted by any column.
absl::string_view AgentsPage();

// Whether a query string ("state=silent&x=y", without "?") asks for the silent agents only.
bool AsksForSilent(absl::string_view query);

}  // namespace monitor::agents
