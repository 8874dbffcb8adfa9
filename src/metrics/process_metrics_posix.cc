/*
 * Reads the process figures from Linux's /proc, sysconf and getrlimit and hands them to the
 * registry through one collector. Registration works out what cannot change while the process
 * runs, namely the clock tick rate, the page size and the start time, and captures it by value.
 * Each scrape then parses /proc/self/stat again and counts the open descriptors. Figures that
 * cannot be read are mostly left out of the scrape rather than reported as failures.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/process_metrics.h"

namespace monitor::metrics {
namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces), from field 3 on.
std::vector<std::string> StatFields() {
  // An unreadable file gives empty text and so an empty vector; callers check the size before they
  // index.
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The last parenthesis is searched for because the name may itself contain one, as in "(a) b)".
  // Field n of the file then sits at index n - 3, so field 14 is at index 11.
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return fields;
  std::istringstream rest(text.substr(end_of_name + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The machine's boot time, seconds since the epoch (/proc/stat's btime).
double BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

int OpenFileDescriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  int count = 0;
  // The "." and ".." entries are skipped by their leading dot; descriptor entries are plain
  // numbers.
  while (dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return count - 1;  // the listing's own descriptor
}

}  // namespace

void AddProcessCollector(Registry& registry) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const std::vector<std::string> at_start = StatFields();
  // Field 22 (starttime, in ticks since boot) is at index 19 of the fields after the name.
  const double start_time = at_start.size() > 19 ? BootTime() + std::stod(at_start[19]) / ticks : 0;
  registry.AddCollector([ticks, page_size, start_time](Exposition& out) {
    const std::vector<std::string> fields = StatFields();
    // Index 21 is the highest one read below, so this one check covers all the fields used.
    if (fields.size() > 21) {
      // utime and stime (fields 14, 15), vsize and rss (fields 23, 24).
      out.Family("process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.");
      out.Sample("process_cpu_seconds_total", {},
                 (std::stod(fields[11]) + std::stod(fields[12])) / ticks);
      out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      out.Sample("process_virtual_memory_bytes", {}, std::stod(fields[20]));
      out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      // The kernel gives rss in pages, unlike vsize, which is in bytes: 2560 pages of 4096 bytes
      // are 10485760.
      out.Sample("process_resident_memory_bytes", {}, std::stod(fields[21]) * page_size);
    }
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, OpenFileDescriptors());
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
      // The soft limit is reported, as it is the one at which opening a descriptor fails.
      out.Sample("process_max_fds", {}, static_cast<double>(limit.rlim_cur));
    }
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", {}, start_time);
  });
}

}  // namespace monitor::metrics
