/*
 * Turns a list of agents into one JSON text, and tells whether a query string asks for the
 * narrowed list. AgentsJson judges each agent against a single cutoff taken from `now`, so counts,
 * order and written states agree. It counts over the whole list first, then filters, sorts and
 * writes. The helpers append to the same growing string, so the order of the calls is the order of
 * the output.
 */
#include "agents/agent_views.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "common/text.h"
#include "metrics/server_metrics.h"

namespace monitor::agents {
namespace {

// The loop that writes the counts uses one index below kKinds for both the labels and `reports`,
// so the two must have equal length.
static_assert(metrics::kReportKinds.size() == kKinds);

// `text` as a JSON string, with <, > and & escaped too.
void AppendJsonText(std::string& out, absl::string_view text) {
  out += '"';
  std::string_view rest(text.data(), text.size());
  while (!rest.empty()) {
    const Utf8Char c = DecodeUtf8(rest);
    if (c.length == 0) {
      out += "\\ufffd";
      // One byte is dropped for each U+FFFD and decoding resumes at the next, so bad input still
      // moves the loop on.
      rest.remove_prefix(1);
      continue;
    }
    if (c.code == '"') {
      out += "\\\"";
    } else if (c.code == '\\') {
      out += "\\\\";
    } else if (c.code < 0x20 || c.code == '<' || c.code == '>' || c.code == '&' ||
               c.code == 0x2028 || c.code == 0x2029) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c.code));
      out += escaped;
    } else {
      out.append(rest.data(), c.length);
    }
    rest.remove_prefix(c.length);
  }
  out += '"';
}

void AppendTime(std::string& out, int64_t micros) {
  absl::StrAppend(
      &out, "\"",
      absl::FormatTime("%Y-%m-%dT%H:%M:%E6SZ", absl::FromUnixMicros(micros), absl::UTCTimeZone()),
      "\"");
}

}  // namespace

bool AsksForSilent(absl::string_view query) {
  for (absl::string_view pair : absl::StrSplit(query, '&')) {
    // The whole pair must match, without percent-decoding: "x=1&state=silent" does,
    // "state=silent2" does not.
    if (pair == "state=silent") return true;
  }
  return false;
}

std::string AgentsJson(std::vector<Agent> agents, absl::Time now, absl::Duration silent_after,
                       bool silent_only, uint64_t untracked_reports,
                       const absl::flat_hash_set<std::string>& open_peers) {
  const int64_t now_micros = absl::ToUnixMicros(now);
  // The comparison with this cutoff is strict: with ten minutes allowed, an agent last seen
  // exactly 600 seconds ago still counts as reporting.
  const int64_t since = now_micros - absl::ToInt64Microseconds(silent_after);
  const auto silent = [since](const Agent& agent) { return agent.last_seen < since; };
  const size_t silent_count =
      static_cast<size_t>(std::count_if(agents.begin(), agents.end(), silent));
  // Taken, like both counts, before the filter below erases agents, so that the totals describe
  // the whole fleet.
  const size_t total = agents.size();
  const auto connected = [&open_peers](const Agent& agent) {
    return !agent.peer.empty() && open_peers.contains(agent.peer);
  };
  const size_t connected_count =
      static_cast<size_t>(std::count_if(agents.begin(), agents.end(), connected));
  if (silent_only) {
    agents.erase(std::remove_if(agents.begin(), agents.end(),
                                [&](const Agent& agent) { return !silent(agent); }),
                 agents.end());
  }
  // Reporting agents are not compared by last_seen, so a new report does not move their rows.
  // Silent ones with equal times fall back to system number, then subject.
  std::sort(agents.begin(), agents.end(), [&](const Agent& a, const Agent& b) {
    const bool a_silent = silent(a), b_silent = silent(b);
    if (a_silent != b_silent) return a_silent;
    if (a_silent && a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return std::tie(a.sys_no, a.subject) < std::tie(b.sys_no, b.subject);
  });

  std::string out;
  out.reserve(256 + agents.size() * 400);
  out += "{\"now\":";
  AppendTime(out, now_micros);
  absl::StrAppend(&out, ",\"silent_after_seconds\":", absl::ToInt64Seconds(silent_after),
                  ",\"agents_total\":", total, ",\"reporting\":", total - silent_count,
                  ",\"silent\":", silent_count, ",\"connected\":", connected_count,
                  ",\"untracked_reports\":", untracked_reports, ",\"agents\":[");
  bool first = true;
  for (const Agent& agent : agents) {
    out += first ? "\n{\"sys_no\":" : ",\n{\"sys_no\":";
    first = false;
    AppendJsonText(out, agent.sys_no);
    out += ",\"subject\":";
    AppendJsonText(out, agent.subject);
    absl::StrAppend(&out, ",\"state\":\"", silent(agent) ? "silent" : "reporting",
                    "\",\"first_seen\":");
    AppendTime(out, agent.first_seen);
    out += ",\"last_seen\":";
    AppendTime(out, agent.last_seen);
    out += ",\"seconds_since_last_report\":";
    AppendShortestJson(
        out, static_cast<double>(std::max<int64_t>(0, now_micros - agent.last_seen)) / 1e6);
    out += ",\"peer\":";
    AppendJsonText(out, agent.peer);
    absl::StrAppend(&out, ",\"connected\":", connected(agent) ? "true" : "false", ",\"reports\":{");
    for (size_t k = 0; k < kKinds; ++k) {
      const std::string_view label = metrics::kReportKinds[k].label;
      // Labels are written unescaped, so they must hold nothing that JSON would need escaped.
      absl::StrAppend(&out, k == 0 ? "\"" : ",\"", absl::string_view(label.data(), label.size()),
                      "\":", agent.reports[k]);
    }
    out += "}}";
  }
  out += "]}\n";
  return out;
}

}  // namespace monitor::agents
