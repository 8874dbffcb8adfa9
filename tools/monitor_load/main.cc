// monitor-load: an agent-side client of monitor-server, over mutual TLS.
//
//   monitor-load send  --kind=disk [--json=FILE]   one report (this host's figures, or a JSON file)
//   monitor-load load  --kind=basis|mix ...        many reports, flat out or at a fixed rate
//   monitor-load agent [--interval=10s]            this host's figures every interval
//   monitor-load fleet --agents=N ...              N agents, each on its own connection
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "common/file.h"
#include "tools/monitor_load/client.h"
#include "tools/monitor_load/fleet.h"
#include "tools/monitor_load/load.h"
#include "tools/monitor_load/reports.h"
#ifndef _WIN32
#include "tools/monitor_load/agent.h"
#include "tools/monitor_load/host_figures.h"
#endif

ABSL_FLAG(std::string, target, "localhost:7000", "the server, host:port");
ABSL_FLAG(std::string, ca, ".local/tls/ca.crt", "CA certificate that the server's must chain to");
ABSL_FLAG(std::string, cert, ".local/tls/client.crt", "client certificate (PEM)");
ABSL_FLAG(std::string, key, ".local/tls/client.key", "client private key (PEM)");
ABSL_FLAG(std::string, cert_dir, "",
          "fleet: a folder of agents' certificates (NAME.crt, NAME.key, as scripts/make-dev-certs "
          "--agent makes them): each agent its own, and its NAME as its sys_no");
ABSL_FLAG(std::string, server_name, "", "name to check in the server's certificate");
ABSL_FLAG(int, channels, 4, "connections to open (load)");

ABSL_FLAG(std::string, kind, "basis",
          "system, alarm, basis, memory, disk or network; for load also mix or a comma list");
ABSL_FLAG(std::string, json, "", "send: the report as JSON, from this file (- for stdin)");
ABSL_FLAG(std::string, sys_no, "",
          "send/agent: the system number (default: the host name); load: every report's "
          "(default: --hosts numbers of the run's own)");

// Zero or less counts as not given: load then sends flat out, and fleet keeps --period.
ABSL_FLAG(double, rate, 0,
          "load: reports per second, 0 sends flat out; fleet: of all agents together");
ABSL_FLAG(int, in_flight, 32, "load: calls outstanding per connection when flat out");
ABSL_FLAG(absl::Duration, duration, absl::Seconds(10), "load: how long to send");
// Above zero this replaces the time limit entirely, so such a load run goes on past --duration
// until the count is reached.
ABSL_FLAG(int64_t, count, 0, "load: how many reports to send (instead of --duration)");
ABSL_FLAG(int, hosts, 1000, "load: distinct system numbers");
ABSL_FLAG(int, disks, 4, "load: mean disks per disk report");
ABSL_FLAG(int, interfaces, 3, "load: mean interfaces per network report");
ABSL_FLAG(std::string, db, "", "load: PostgreSQL connection string; wait for and count the rows");
// For load the wait starts again whenever the stored total grows, so a slow database that keeps
// storing rows is not cut off. Fleet is handed the same value.
ABSL_FLAG(absl::Duration, db_wait, absl::Seconds(60),
          "load: give up counting when no row arrived for this long");
ABSL_FLAG(bool, quiet, false, "load: no progress lines");
ABSL_FLAG(std::string, record, "",
          "load: give each report a sys_no of its own and write each call's outcome to this file");

ABSL_FLAG(int, agents, 1000, "fleet: agents, each with a connection of its own");
ABSL_FLAG(absl::Duration, period, absl::Seconds(1),
          "fleet: each agent sends one report per period (--rate, when given, sets it)");
ABSL_FLAG(double, jitter, 0.2,
          "fleet: spread of each report around its slot, a part of the period");
ABSL_FLAG(absl::Duration, connect_timeout, absl::Seconds(120),
          "fleet: how long the agents may take to connect");
ABSL_FLAG(absl::Duration, hold, absl::ZeroDuration(),
          "fleet: how long the connected agents stay idle before the first report");
ABSL_FLAG(bool, verify, false,
          "fleet: check in --db that every acknowledged report was stored exactly once");

ABSL_FLAG(absl::Duration, interval, absl::Seconds(10), "agent: time between reports");
ABSL_FLAG(bool, once, false, "agent: send one round and end");
ABSL_FLAG(double, alarm_percent, 90, "agent: memory or disk use that raises an alarm");

namespace monitor::load {
namespace {

// Exit code 1 stands for a command that failed; wrong usage returns 2 from Main instead.
int Fail(const absl::Status& status) {
  std::cerr << "monitor-load: " << status.message() << "\n";
  return 1;
}

absl::StatusOr<std::unique_ptr<google::protobuf::Message>> ReportToSend(Kind kind) {
  const std::string json_file = absl::GetFlag(FLAGS_json);
  if (!json_file.empty()) {
    std::string text;
    if (json_file == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      absl::StatusOr<std::string> read = ReadFile(json_file);
      if (!read.ok()) return read.status();
      text = *std::move(read);
    }
    return ReportFromJson(kind, text);
  }
#ifdef _WIN32
  // This host's figures are read from Linux's /proc: on Windows a report comes from --json.
  return absl::UnimplementedError("on Windows, monitor-load send needs --json (this host's " +
                                  std::string("figures are read on Linux only)"));
#else
  std::string sys_no = absl::GetFlag(FLAGS_sys_no);
  if (sys_no.empty()) {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    sys_no = name;
  }
  HostFigures host(sys_no);
  std::unique_ptr<google::protobuf::Message> report = NewReport(kind);
  switch (kind) {
    case Kind::kSystem:
      report->CopyFrom(host.SystemInfo());
      break;
    case Kind::kBasis:
      report->CopyFrom(host.Basis());
      break;
    case Kind::kMemory:
      report->CopyFrom(host.Memory());
      break;
    case Kind::kDisk:
      report->CopyFrom(host.Disks());
      break;
    case Kind::kNetwork:
      report->CopyFrom(host.Network());
      break;
    case Kind::kAlarm: {
      service::AlarmInfoMonitor alarm;
      alarm.set_sysno(sys_no);
      alarm.set_status(1);
      alarm.set_type("manual");
      alarm.set_alarminfo("sent by hand with monitor-load");
      auto* item = alarm.add_alarmlist();
      item->set_businessno("monitor-load");
      item->set_businessname("check");
      item->set_uri("host://" + sys_no);
      report->CopyFrom(alarm);
      break;
    }
  }
  return report;
#endif
}

// Flag names are written with dashes or underscores alike (--server-name, --server_name): the
// flag library knows only the underscore form, so the dashes of a name, up to its '=', become
// underscores. Values are left as they are.
std::vector<std::string> WithUnderscores(int argc, char** argv) {
  // Works on copies, so the strings of argv stay unchanged. Element 0, the program name, is
  // skipped by the loop.
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    std::string& arg = args[i];
    // Whatever follows a bare -- is positional, so dashes there belong to the argument itself.
    if (arg == "--") break;
    // Leaves the command word alone, and also a lone - that names stdin for --json.
    if (arg.size() < 3 || arg[0] != '-') continue;
    size_t start = arg[1] == '-' ? 2 : 1;
    // Without an '=' find returns npos, which min turns into the whole length. For
    // --server-name=my-host, start is 2 and end is 13, so the result is --server_name=my-host.
    size_t end = std::min(arg.find('='), arg.size());
    std::replace(arg.begin() + start, arg.begin() + end, '-', '_');
  }
  return args;
}

int Main(int argc, char** argv) {
  // The gRPC runtime's locks are absl::Mutex; Debian's Abseil checks their lock order on every
  // use, which costs the client processor time the server's figures then lack.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  absl::SetProgramUsageMessage(
      "monitor-load send|load|agent|fleet [flags]\n"
      "  send   one report: this host's figures of --kind, or --json=FILE\n"
      "  load   many reports of --kind (or mix) flat out or at --rate, for --duration or --count\n"
      "  agent  this host's figures every --interval, as an agent sends them\n"
      "  fleet  --agents agents, each on its own connection, sending a report of --kind each\n"
      "         --period (or --rate in all) for --duration; --verify counts the rows in --db");
  std::vector<std::string> args = WithUnderscores(argc, argv);
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  std::vector<char*> positional =
      absl::ParseCommandLine(static_cast<int>(arg_pointers.size()), arg_pointers.data());
  if (positional.size() != 2) {
    std::cerr << absl::ProgramUsageMessage() << "\n";
    return 2;
  }
  const std::string command = positional[1];

  ClientOptions client_options;
  client_options.target = absl::GetFlag(FLAGS_target);
  client_options.ca_file = absl::GetFlag(FLAGS_ca);
  client_options.cert_file = absl::GetFlag(FLAGS_cert);
  client_options.key_file = absl::GetFlag(FLAGS_key);
  client_options.server_name = absl::GetFlag(FLAGS_server_name);
  client_options.cert_dir = absl::GetFlag(FLAGS_cert_dir);
  client_options.channels = command == "load"    ? absl::GetFlag(FLAGS_channels)
                            : command == "fleet" ? std::max(1, absl::GetFlag(FLAGS_agents))
                                                 : 1;
  auto client = MonitorClient::Create(client_options);
  if (!client.ok()) return Fail(client.status());

  if (command == "send") {
    const auto kind = ParseKind(absl::GetFlag(FLAGS_kind));
    if (!kind)
      return Fail(absl::InvalidArgumentError("unknown --kind " + absl::GetFlag(FLAGS_kind)));
    auto report = ReportToSend(*kind);
    if (!report.ok()) return Fail(report.status());
    absl::Status status = SendOne(**client, MethodPath(*kind), **report);
    if (!status.ok()) return Fail(status);
    std::printf("%s: ok\n", std::string(KindName(*kind)).c_str());
    return 0;
  }
  if (command == "load") {
    LoadOptions options;
    options.kinds.clear();
    const std::string kinds = absl::GetFlag(FLAGS_kind);
    if (kinds == "mix") {
      options.kinds.assign(std::begin(kAllKinds), std::end(kAllKinds));
    } else {
      for (absl::string_view name : absl::StrSplit(kinds, ',')) {
        const auto kind = ParseKind(std::string_view(name.data(), name.size()));
        if (!kind) return Fail(absl::InvalidArgumentError("unknown --kind " + std::string(name)));
        options.kinds.push_back(*kind);
      }
    }
    options.rate = absl::GetFlag(FLAGS_rate);
    options.in_flight = std::max(1, absl::GetFlag(FLAGS_in_flight));
    options.duration = absl::GetFlag(FLAGS_duration);
    options.count = absl::GetFlag(FLAGS_count);
    options.hosts = absl::GetFlag(FLAGS_hosts);
    options.disks = absl::GetFlag(FLAGS_disks);
    options.interfaces = absl::GetFlag(FLAGS_interfaces);
    options.db_uri = absl::GetFlag(FLAGS_db);
    options.db_wait = absl::GetFlag(FLAGS_db_wait);
    options.progress = !absl::GetFlag(FLAGS_quiet);
    options.record = absl::GetFlag(FLAGS_record);
    options.sys_no = absl::GetFlag(FLAGS_sys_no);
    if (!options.sys_no.empty() && (!options.record.empty() || !options.db_uri.empty())) {
      return Fail(absl::InvalidArgumentError("load: --sys-no goes with neither --record nor --db"));
    }
    absl::Status status = RunLoad(**client, options);
    return status.ok() ? 0 : Fail(status);
  }
  if (command == "fleet") {
    FleetOptions options;
    const auto kind = ParseKind(absl::GetFlag(FLAGS_kind));
    if (!kind)
      return Fail(absl::InvalidArgumentError("unknown --kind " + absl::GetFlag(FLAGS_kind)));
    options.kind = *kind;
    options.agents = client_options.channels;
    options.period = absl::GetFlag(FLAGS_period);
    if (absl::GetFlag(FLAGS_rate) > 0) {
      options.period = absl::Seconds(options.agents / absl::GetFlag(FLAGS_rate));
    }
    options.jitter = std::clamp(absl::GetFlag(FLAGS_jitter), 0.0, 1.0);
    options.duration = absl::GetFlag(FLAGS_duration);
    options.connect_timeout = absl::GetFlag(FLAGS_connect_timeout);
    options.hold = absl::GetFlag(FLAGS_hold);
    if (absl::GetFlag(FLAGS_verify)) {
      if (absl::GetFlag(FLAGS_db).empty()) {
        return Fail(absl::InvalidArgumentError("--verify needs --db"));
      }
      options.verify_db = absl::GetFlag(FLAGS_db);
    }
    options.db_wait = absl::GetFlag(FLAGS_db_wait);
    options.progress = !absl::GetFlag(FLAGS_quiet);
    options.sys_nos = (*client)->certificate_names();
    if (!options.sys_nos.empty() && !options.verify_db.empty()) {
      return Fail(absl::InvalidArgumentError("fleet: --cert-dir goes without --verify"));
    }
    absl::Status status = RunFleet(**client, options);
    return status.ok() ? 0 : Fail(status);
  }
  if (command == "agent") {
#ifdef _WIN32
    return Fail(absl::UnimplementedError(
        "monitor-load agent sends this host's figures, which it reads on Linux only"));
#else
    AgentOptions options;
    options.sys_no = absl::GetFlag(FLAGS_sys_no);
    options.interval = absl::GetFlag(FLAGS_interval);
    options.once = absl::GetFlag(FLAGS_once);
    options.alarm_percent = absl::GetFlag(FLAGS_alarm_percent);
    absl::Status status = RunAgent(**client, options);
    return status.ok() ? 0 : Fail(status);
#endif
  }
  std::cerr << "unknown command " << command << "\n" << absl::ProgramUsageMessage() << "\n";
  return 2;
}

}  // namespace
}  // namespace monitor::load

int main(int argc, char** argv) { return monitor::load::Main(argc, argv); }
