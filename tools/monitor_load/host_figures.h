#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/service.pb.h"

namespace monitor::load {

// This Linux host's figures, read from /proc and the C library, as an agent reports them. The
// parsers take the files' text, so they can be tested with samples.

// Cumulative CPU time from the first line of /proc/stat, in clock ticks.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
CpuTimes ParseCpuTimes(std::string_view proc_stat);
// Percent of CPU time busy between two samples.
double CpuPercent(const CpuTimes& before, const CpuTimes& after);

// Load averages from /proc/loadavg.
void ParseLoadAverages(std::string_view proc_loadavg, service::BasisCurrentMonitor* report);
// Established TCP connections in /proc/net/tcp or /proc/net/tcp6.
uint32_t CountEstablished(std::string_view proc_net_tcp);
// Memory and swap in bytes from /proc/meminfo.
void ParseMemory(std::string_view proc_meminfo, service::MemoryCurrentMonitor* report);
// Interfaces from /proc/net/dev.
void ParseNetwork(std::string_view proc_net_dev, service::NetworkCurrentMonitor* report);

// I/O counters of one block device from /proc/diskstats.
struct DiskCounters {
  double reads = 0;
  double writes = 0;
  double read_bytes = 0;
  double write_bytes = 0;
  uint64_t read_ms = 0;
  uint64_t write_ms = 0;
};
std::map<std::string, DiskCounters> ParseDiskStats(std::string_view proc_diskstats);

// Mounted block devices from /proc/mounts: mount point and device name (e.g. "vda1").
struct Mount {
  std::string mountpoint;
  std::string device;
};
std::vector<Mount> ParseMounts(std::string_view proc_mounts);

// Reads the whole host: each call samples the files afresh.
class HostFigures {
 public:
  explicit HostFigures(std::string sys_no);

  service::SystemInfoMonitor SystemInfo() const;
  // CPU use is measured since the previous call (since construction for the first).
  service::BasisCurrentMonitor Basis();
  service::MemoryCurrentMonitor Memory() const;
  service::DiskCurrentMonitor Disks() const;
  service::NetworkCurrentMonitor Network() const;

  const std::string& sys_no() const { return sys_no_; }

 private:
  std::string sys_no_;
  CpuTimes last_cpu_;
};

}  // namespace monitor::load
