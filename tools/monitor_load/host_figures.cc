/*
 * Turns the text of Linux's /proc files and /etc/os-release, with uname, sysconf and statvfs, into
 * protobuf reports about the host. The parsers work on text alone, while the HostFigures methods
 * read the files, pass the text on and stamp each report with sys_no_ and the time. A file that
 * can't be read arrives as empty text and yields zeros, empty lists or unset fields. CPU use is
 * the one figure that spans calls: the constructor stores a first sample in last_cpu_, and each
 * Basis call measures from it and replaces it.
 */
#include "tools/monitor_load/host_figures.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <set>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "common/file.h"
#include "tools/monitor_load/reports.h"

namespace monitor::load {
namespace {

// Runs of spaces count as one separator, so column numbers hold however a file pads its columns.
// The pieces point into the text of line and are valid only while it lives.
std::vector<absl::string_view> Fields(absl::string_view line) {
  return absl::StrSplit(line, ' ', absl::SkipEmpty());
}

// Text that is not a number, or is too large for 64 bits, gives 0: SimpleAtoi leaves value
// unspecified on failure, so it is not returned then.
uint64_t ToUint(absl::string_view text) {
  uint64_t value = 0;
  return absl::SimpleAtoi(text, &value) ? value : 0;
}

absl::string_view View(std::string_view text) { return {text.data(), text.size()}; }

// Value of KEY=VALUE in /etc/os-release, without quotes.
std::string OsRelease(const std::string& text, absl::string_view key) {
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // The "=" directly after the key keeps ID from matching ID_LIKE=debian, where "_LIKE=debian"
    // is left over. The first matching line wins.
    if (absl::ConsumePrefix(&line, key) && absl::ConsumePrefix(&line, "=")) {
      absl::ConsumePrefix(&line, "\"");
      absl::ConsumeSuffix(&line, "\"");
      return std::string(line);
    }
  }
  return "";
}

// The text of a file of /proc or /etc; empty when it cannot be read.
std::string ReadTextFile(const std::string& path) { return ReadFile(path).value_or(""); }

}  // namespace

CpuTimes ParseCpuTimes(std::string_view proc_stat) {
  CpuTimes times;
  // Without SkipEmpty even an empty file's text yields one piece, so begin() can be dereferenced.
  // The piece points into proc_stat, not into the temporary splitter.
  const absl::string_view first = *absl::StrSplit(View(proc_stat), '\n').begin();
  const std::vector<absl::string_view> fields = Fields(first);
  if (fields.empty() || fields[0] != "cpu") return times;
  // user nice system idle iowait irq softirq steal (guest time is already in user).
  for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
    const uint64_t value = ToUint(fields[i]);
    times.total += value;
    // Fields 4 and 5 are idle and iowait. For "cpu 100 0 50 800 50" total is 1000 and busy 150.
    if (i != 4 && i != 5) times.busy += value;
  }
  return times;
}

double CpuPercent(const CpuTimes& before, const CpuTimes& after) {
  // Equal samples would divide by zero, and a total that went backwards would wrap, as the fields
  // are unsigned. From 150 busy of 1000 to 300 of 1900 gives 100 * 150 / 900, about 16.7.
  if (after.total <= before.total) return 0;
  return 100.0 * static_cast<double>(after.busy - before.busy) /
         static_cast<double>(after.total - before.total);
}

void ParseLoadAverages(std::string_view proc_loadavg, service::BasisCurrentMonitor* report) {
  const std::vector<absl::string_view> fields = Fields(View(proc_loadavg));
  double value = 0;
  if (fields.size() >= 3) {
    if (absl::SimpleAtod(fields[0], &value)) report->set_loadavg1(value);
    if (absl::SimpleAtod(fields[1], &value)) report->set_loadavg5(value);
    if (absl::SimpleAtod(fields[2], &value)) report->set_loadavg15(value);
  }
}

uint32_t CountEstablished(std::string_view proc_net_tcp) {
  uint32_t count = 0;
  bool header = true;
  for (absl::string_view line : absl::StrSplit(View(proc_net_tcp), '\n', absl::SkipEmpty())) {
    if (header) {
      header = false;
      continue;
    }
    const std::vector<absl::string_view> fields = Fields(line);
    if (fields.size() > 3 && fields[3] == "01") ++count;  // TCP_ESTABLISHED
  }
  return count;
}

void ParseMemory(std::string_view proc_meminfo, service::MemoryCurrentMonitor* report) {
  std::map<std::string, uint64_t> kib;
  for (absl::string_view line : absl::StrSplit(View(proc_meminfo), '\n', absl::SkipEmpty())) {
    const std::vector<absl::string_view> fields = Fields(line);
    if (fields.size() >= 2) kib[std::string(absl::StripSuffix(fields[0], ":"))] = ToUint(fields[1]);
  }
  // operator[] gives 0 for a name the text lacks, so a missing figure is reported as 0. The file's
  // kB are units of 1024 bytes.
  const uint64_t total = kib["MemTotal"] * 1024;
  // MemAvailable includes cache the kernel can reclaim, so it is preferred; a kernel that does not
  // list it falls back to MemFree.
  const uint64_t available =
      (kib.count("MemAvailable") ? kib["MemAvailable"] : kib["MemFree"]) * 1024;
  report->set_virtualtotalmemory(total);
  report->set_virtualfreememory(available);
  report->set_virtualusedmemory(total > available ? total - available : 0);
  const uint64_t swap_total = kib["SwapTotal"] * 1024;
  const uint64_t swap_free = kib["SwapFree"] * 1024;
  report->set_swaptotalmemory(swap_total);
  report->set_swapfreememory(swap_free);
  report->set_swapusedmemory(swap_total > swap_free ? swap_total - swap_free : 0);
}

void ParseNetwork(std::string_view proc_net_dev, service::NetworkCurrentMonitor* report) {
  for (absl::string_view line : absl::StrSplit(View(proc_net_dev), '\n', absl::SkipEmpty())) {
    const size_t colon = line.find(':');
    if (colon == absl::string_view::npos) continue;  // the two header lines
    const absl::string_view name = absl::StripAsciiWhitespace(line.substr(0, colon));
    // Splitting after the colon also handles a count that follows it with no space. Eight receive
    // columns come first, so bytes and packets received are fields 0 and 1, and those sent are 8
    // and 9.
    const std::vector<absl::string_view> fields = Fields(line.substr(colon + 1));
    if (fields.size() < 10) continue;
    auto* interface = report->add_networklist();
    interface->set_name(std::string(name));
    interface->set_netbytesrecv(static_cast<double>(ToUint(fields[0])));
    interface->set_netpacketsrecv(static_cast<double>(ToUint(fields[1])));
    interface->set_netbytessent(static_cast<double>(ToUint(fields[8])));
    interface->set_netpacketssent(static_cast<double>(ToUint(fields[9])));
  }
}

std::map<std::string, DiskCounters> ParseDiskStats(std::string_view proc_diskstats) {
  std::map<std::string, DiskCounters> disks;
  for (absl::string_view line : absl::StrSplit(View(proc_diskstats), '\n', absl::SkipEmpty())) {
    const std::vector<absl::string_view> fields = Fields(line);
    if (fields.size() < 11) continue;
    DiskCounters& disk = disks[std::string(fields[2])];
    disk.reads = static_cast<double>(ToUint(fields[3]));
    // The kernel counts sectors of 512 bytes here whatever the device's own sector size: 20000
    // sectors are 10240000 bytes.
    disk.read_bytes = static_cast<double>(ToUint(fields[5])) * 512;
    disk.read_ms = ToUint(fields[6]);
    disk.writes = static_cast<double>(ToUint(fields[7]));
    disk.write_bytes = static_cast<double>(ToUint(fields[9])) * 512;
    disk.write_ms = ToUint(fields[10]);
  }
  return disks;
}

std::vector<Mount> ParseMounts(std::string_view proc_mounts) {
  std::vector<Mount> mounts;
  std::set<std::string> seen;
  for (absl::string_view line : absl::StrSplit(View(proc_mounts), '\n', absl::SkipEmpty())) {
    const std::vector<absl::string_view> fields = Fields(line);
    if (fields.size() < 2) continue;
    absl::string_view device = fields[0];
    // Only block devices hold disks worth reporting; pseudo file systems are left out.
    if (!absl::ConsumePrefix(&device, "/dev/")) continue;
    const std::string mountpoint(fields[1]);
    // A mount point listed again is dropped and the first entry kept; one device mounted at two
    // places gives two entries.
    if (!seen.insert(mountpoint).second) continue;
    // Keeps the part after the last slash: "mapper/vg-data" gives "vg-data". For "vda1" rfind
    // returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    mounts.push_back({mountpoint, std::string(device.substr(device.rfind('/') + 1))});
  }
  return mounts;
}

HostFigures::HostFigures(std::string sys_no)
    : sys_no_(std::move(sys_no)), last_cpu_(ParseCpuTimes(ReadTextFile("/proc/stat"))) {}

service::SystemInfoMonitor HostFigures::SystemInfo() const {
  service::SystemInfoMonitor report;
  report.set_sysno(sys_no_);
  const std::string os_release = ReadTextFile("/etc/os-release");
  report.set_platform(OsRelease(os_release, "ID"));
  const std::string family = OsRelease(os_release, "ID_LIKE");
  report.set_platformfamily(family.empty() ? report.platform() : family);
  report.set_platformversion(OsRelease(os_release, "VERSION_ID"));
  utsname names{};
  if (uname(&names) == 0) {
    report.set_os(names.sysname[0] == 'L' ? "linux" : names.sysname);
    report.set_hostname(names.nodename);
    report.set_kernelversion(names.release);
  }
  const long logical = sysconf(_SC_NPROCESSORS_ONLN);
  report.set_cpulogicalcnt(static_cast<int32_t>(logical));
  // Physical cores: distinct (physical id, core id) pairs.
  std::set<std::pair<std::string, std::string>> cores;
  // Core ids repeat across sockets, so only the pair identifies a core. Each processor's block
  // gives "physical id" before "core id", hence the value carried from line to line. Two sockets
  // of two cores with two threads each list 8 processors but leave 4 pairs.
  std::string physical_id;
  for (absl::string_view line : absl::StrSplit(ReadTextFile("/proc/cpuinfo"), '\n')) {
    const std::vector<absl::string_view> parts = absl::StrSplit(line, absl::MaxSplits(':', 1));
    if (parts.size() != 2) continue;
    const absl::string_view key = absl::StripAsciiWhitespace(parts[0]);
    const std::string value(absl::StripAsciiWhitespace(parts[1]));
    if (key == "physical id") physical_id = value;
    if (key == "core id") cores.insert({physical_id, value});
  }
  // On some machines cpuinfo has no core ids; the logical count stands in then.
  report.set_cpuphysicalcnt(cores.empty() ? static_cast<int32_t>(logical)
                                          : static_cast<int32_t>(cores.size()));
  report.set_time(Rfc3339Now());
  return report;
}

// Not const: each call moves the CPU baseline, so two callers sharing an object shorten each
// other's measuring interval.
service::BasisCurrentMonitor HostFigures::Basis() {
  service::BasisCurrentMonitor report;
  report.set_sysno(sys_no_);
  const CpuTimes now = ParseCpuTimes(ReadTextFile("/proc/stat"));
  report.set_cputotalpercent(CpuPercent(last_cpu_, now));
  last_cpu_ = now;
  report.set_connections(CountEstablished(ReadTextFile("/proc/net/tcp")) +
                         CountEstablished(ReadTextFile("/proc/net/tcp6")));
  ParseLoadAverages(ReadTextFile("/proc/loadavg"), &report);
  report.set_time(Rfc3339Now());
  return report;
}

service::MemoryCurrentMonitor HostFigures::Memory() const {
  service::MemoryCurrentMonitor report;
  report.set_sysno(sys_no_);
  ParseMemory(ReadTextFile("/proc/meminfo"), &report);
  report.set_time(Rfc3339Now());
  return report;
}

service::DiskCurrentMonitor HostFigures::Disks() const {
  service::DiskCurrentMonitor report;
  report.set_sysno(sys_no_);
  const auto counters = ParseDiskStats(ReadTextFile("/proc/diskstats"));
  for (const Mount& mount : ParseMounts(ReadTextFile("/proc/mounts"))) {
    struct statvfs stats {};
    if (statvfs(mount.mountpoint.c_str(), &stats) != 0) continue;
    auto* disk = report.add_disklist();
    disk->set_mountpoint(mount.mountpoint);
    // Block counts are in units of f_frsize; the cast makes the product 64 bits wide even where
    // the count type is narrower.
    const uint64_t total = static_cast<uint64_t>(stats.f_blocks) * stats.f_frsize;
    // f_bfree includes blocks reserved for the superuser, so the used figure below covers only
    // occupied blocks.
    const uint64_t free = static_cast<uint64_t>(stats.f_bfree) * stats.f_frsize;
    disk->set_total(total);
    disk->set_used(total - free);
    // A disk whose device name is not in diskstats is still listed with its sizes, its I/O fields
    // left unset.
    if (auto found = counters.find(mount.device); found != counters.end()) {
      disk->set_readcount(found->second.reads);
      disk->set_writecount(found->second.writes);
      disk->set_readbytes(found->second.read_bytes);
      disk->set_writebytes(found->second.write_bytes);
      disk->set_readtime(found->second.read_ms);
      disk->set_writetime(found->second.write_ms);
    }
  }
  report.set_time(Rfc3339Now());
  return report;
}

service::NetworkCurrentMonitor HostFigures::Network() const {
  service::NetworkCurrentMonitor report;
  report.set_sysno(sys_no_);
  ParseNetwork(ReadTextFile("/proc/net/dev"), &report);
  report.set_time(Rfc3339Now());
  return report;
}

}  // namespace monitor::load
