#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "tools/monitor_load/client.h"
#include "tools/monitor_load/reports.h"

namespace monitor::load {

// A fleet of agents as a real deployment has them: each agent its own connection, each sending
// one report every period.
struct FleetOptions {
  int agents = 1000;
  Kind kind = Kind::kBasis;
  // Each agent sends one report per period: the fleet sends agents / period reports per second.
  absl::Duration period = absl::Seconds(1);
  // Each report is due within +-jitter/2 of a period around its agent's slot (0..1).
  double jitter = 0.2;
  // How long the agents send, once all are connected.
  absl::Duration duration = absl::Seconds(30);
  // How long the agents may take to connect.
  absl::Duration connect_timeout = absl::Seconds(120);
  // How long the connected agents wait, idle, before the first report: a moment to measure what
  // the connections alone cost the server.
  absl::Duration hold = absl::ZeroDuration();
  // Given a connection string: every report gets a sys_no of its own, and after the run the
  // rows are counted per report, to show that each acknowledged report was stored once.
  std::string verify_db;
  absl::Duration db_wait = absl::Seconds(60);
  bool progress = true;
  // Given one per agent (the names of the agents' own certificates), agent i sends as
  // sys_nos[i]; not with `verify_db`, which gives every report a sys_no of its own.
  std::vector<std::string> sys_nos;
};

// When agent `agent` (of `agents`) sends its report of round `round`, from the start of sending:
// the agents' slots spread evenly over the period, each report moved later by up to `jitter`
// periods, by an amount fixed for the agent and round, so a run can be repeated.
absl::Duration DueOffset(int agent, int agents, int64_t round, absl::Duration period,
                         double jitter);

// What the database holds for the acknowledged reports: `expected` gives each acknowledged
// report's sys_no and the rows it must leave, `stored` the rows found per sys_no.
struct VerifyCounts {
  int64_t acked = 0;
  int64_t stored_once = 0;  // exactly the rows the report leaves
  int64_t missing = 0;      // fewer rows, or none
  int64_t duplicated = 0;   // more rows: stored more than once
};
VerifyCounts CompareStored(const std::map<std::string, int64_t>& expected,
                           const std::map<std::string, int64_t>& stored);

// Connects the fleet (`client` holds one channel per agent), sends for the duration, and prints
// progress once a second and a summary at the end (the last line, "summary: key=value ...", is
// meant for scripts): time to connect them all, ack latency, failures, connections lost and the
// time to have them all back (a server restart while the fleet runs), and what --verify found.
absl::Status RunFleet(MonitorClient& client, const FleetOptions& options);

}  // namespace monitor::load
