#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "tools/monitor_load/client.h"
#include "tools/monitor_load/reports.h"

namespace monitor::load {

struct LoadOptions {
  // The kinds to send; more than one makes a mix weighted as agents send them.
  std::vector<Kind> kinds = {Kind::kBasis};
  // Reports per second; 0 sends flat out, with `in_flight` calls outstanding per channel.
  double rate = 0;
  int in_flight = 32;
  // Stop after this long, or after `count` reports when count > 0.
  absl::Duration duration = absl::Seconds(10);
  int64_t count = 0;
  // Shape of the reports.
  int hosts = 1000;
  int disks = 4;
  int interfaces = 3;
  // Given a connection string, wait for the rows to be stored and count them.
  std::string db_uri;
  absl::Duration db_wait = absl::Seconds(60);
  bool progress = true;
  // Given a file name, each report gets a sys_no of its own (the run's prefix and the report's
  // number), and each call's outcome is written to the file as one line: "ok <sys_no>", or
  // "failed <sys_no> <gRPC code> <message>", so that a check can find every acknowledged report.
  std::string record;
  // Given a system number, every report carries it (as an agent whose certificate names it);
  // not with `record` or `db_uri`, which count the run's rows by their own sys_no values.
  std::string sys_no;
};

// Sends reports as the options say, prints progress once a second and a summary at the end (the
// last line, "summary: key=value ...", is meant for scripts).
absl::Status RunLoad(MonitorClient& client, const LoadOptions& options);

}  // namespace monitor::load
