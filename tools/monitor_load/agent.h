#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "tools/monitor_load/client.h"

namespace monitor::load {

struct AgentOptions {
  std::string sys_no;  // empty: the host name
  absl::Duration interval = absl::Seconds(10);
  bool once = false;
  // Memory or disk use at or above this percent raises an alarm.
  double alarm_percent = 90;
};

// Sends this host's real figures as an agent would: system information and a start notice
// (an alarm of status 0) at start, then CPU and load, memory, disks and interfaces every
// interval, and an alarm whenever memory or a disk is fuller than the threshold.
absl::Status RunAgent(MonitorClient& client, const AgentOptions& options);

}  // namespace monitor::load
