/*
 * Reports one host's figures to the server over a single client, one blocking call at a time. Two
 * reports go out first, system information and a start notice; after a short pause a loop
 * measures, sends the four current reports, derives an alarm from the memory and disk messages
 * just sent, and sleeps. The same HostFigures object serves every round, so figures that need two
 * readings can build on the round before. The first failed send ends the run and its status goes
 * back to the caller.
 */
#include "tools/monitor_load/agent.h"

#include <unistd.h>

#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "api/service.pb.h"
#include "tools/monitor_load/host_figures.h"
#include "tools/monitor_load/reports.h"

namespace monitor::load {
namespace {

std::string HostName() {
  char name[256] = {};
  // The size passed leaves out the last byte of the zeroed array, so even a name cut short ends in
  // a null.
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

// A total of zero gives 0 rather than a division by zero. For example, 45 of 50 gives 90, which
// meets the default threshold.
double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

absl::Status Send(MonitorClient& client, Kind kind, const google::protobuf::Message& report) {
  absl::Status status = SendOne(client, MethodPath(kind), report);
  std::printf("%-8s %s\n", std::string(KindName(kind)).c_str(),
              status.ok() ? "ok" : std::string(status.message()).c_str());
  std::fflush(stdout);
  return status;
}

}  // namespace

absl::Status RunAgent(MonitorClient& client, const AgentOptions& options) {
  HostFigures host(options.sys_no.empty() ? HostName() : options.sys_no);
  absl::Status status = Send(client, Kind::kSystem, host.SystemInfo());
  if (!status.ok()) return status;

  service::AlarmInfoMonitor started;
  started.set_sysno(host.sys_no());
  started.set_status(0);
  started.set_type("agent");
  started.set_alarminfo("monitor-load agent started");
  auto* item = started.add_alarmlist();
  item->set_businessno("monitor-load");
  item->set_businessname("agent");
  item->set_uri(absl::StrCat("host://", HostName()));
  status = Send(client, Kind::kAlarm, started);
  if (!status.ok()) return status;

  // The first CPU figure needs an interval to measure over.
  absl::SleepFor(std::min(options.interval, absl::Seconds(1)));
  absl::Time next_system_info = absl::Now() + absl::Hours(1);
  while (true) {
    const service::BasisCurrentMonitor basis = host.Basis();
    const service::MemoryCurrentMonitor memory = host.Memory();
    const service::DiskCurrentMonitor disks = host.Disks();
    const service::NetworkCurrentMonitor network = host.Network();
    // The list holds pointers to the four locals above, which outlive the loop. All four are
    // measured before the first is sent, so slow answers do not spread the readings apart.
    for (auto [kind, report] :
         {std::pair<Kind, const google::protobuf::Message*>{Kind::kBasis, &basis},
          {Kind::kMemory, &memory},
          {Kind::kDisk, &disks},
          {Kind::kNetwork, &network}}) {
      status = Send(client, kind, *report);
      if (!status.ok()) return status;
    }

    // Built afresh each round with no memory of earlier alarms, so a disk that stays full is
    // reported again every round.
    service::AlarmInfoMonitor full;
    full.set_sysno(host.sys_no());
    full.set_status(1);
    full.set_type("capacity");
    const double memory_used = Percent(memory.virtualusedmemory(), memory.virtualtotalmemory());
    if (memory_used >= options.alarm_percent) {
      auto* entry = full.add_alarmlist();
      entry->set_businessno("memory");
      entry->set_businessname(absl::StrFormat("memory %.0f%% used", memory_used));
      entry->set_uri(absl::StrCat("host://", HostName(), "/memory"));
    }
    for (const auto& disk : disks.disklist()) {
      const double used = Percent(disk.used(), disk.total());
      if (used >= options.alarm_percent) {
        auto* entry = full.add_alarmlist();
        entry->set_businessno("disk");
        entry->set_businessname(absl::StrFormat("%s %.0f%% used", disk.mountpoint(), used));
        entry->set_uri(absl::StrCat("host://", HostName(), disk.mountpoint()));
      }
    }
    // Everything over the threshold travels as entries of one alarm; with no entries nothing is
    // sent.
    if (full.alarmlist_size() > 0) {
      full.set_alarminfo(absl::StrFormat("use at or above %.0f%%", options.alarm_percent));
      status = Send(client, Kind::kAlarm, full);
      if (!status.ok()) return status;
    }
    // Looked at once per round, so the hourly report goes out in the first round that ends after
    // the hour is up.
    if (absl::Now() >= next_system_info) {
      status = Send(client, Kind::kSystem, host.SystemInfo());
      if (!status.ok()) return status;
      next_system_info = absl::Now() + absl::Hours(1);
    }
    if (options.once) return absl::OkStatus();
    // The pause follows the work, so a round takes the interval plus the time spent measuring and
    // sending.
    absl::SleepFor(options.interval);
  }
}

}  // namespace monitor::load
