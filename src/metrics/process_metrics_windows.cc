/*
 * Reads the process figures from the Win32 process calls and writes them through a collector
 * without captures, so each scrape queries everything afresh, the start time included. The three
 * queries are independent: when one fails, its families are missing from that scrape and the
 * others still appear.
 */
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include "metrics/process_metrics.h"

namespace monitor::metrics {
namespace {

// A FILETIME as seconds (its unit is 100 ns).
double Seconds(const FILETIME& time) {
  // The two 32-bit halves are joined before the division. A high part of 1 with a low part of 0 is
  // 2^32 units, about 429.5 s.
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart) / 1e7;
}

}  // namespace

void AddProcessCollector(Registry& registry) {
  registry.AddCollector([](Exposition& out) {
    // This is a pseudo handle, which needs no CloseHandle.
    HANDLE process = GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      out.Family("process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.");
      out.Sample("process_cpu_seconds_total", {}, Seconds(kernel) + Seconds(user));
      // FILETIME counts from 1601; the Unix epoch is 11644473600 s later.
      out.Family("process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
      // A creation time of 13344473600 s on the FILETIME scale becomes 1700000000.
      out.Sample("process_start_time_seconds", {}, Seconds(created) - 11644473600.0);
    }
    PROCESS_MEMORY_COUNTERS memory;
    if (GetProcessMemoryInfo(process, &memory, sizeof memory)) {
      out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      out.Sample("process_resident_memory_bytes", {}, static_cast<double>(memory.WorkingSetSize));
      out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      out.Sample("process_virtual_memory_bytes", {}, static_cast<double>(memory.PagefileUsage));
    }
    DWORD handles = 0;
    // Handles stand in for descriptors here; the count covers handles to kernel objects in
    // general, not just files and sockets.
    if (GetProcessHandleCount(process, &handles)) {
      out.Family("process_open_fds", "gauge", "Number of open handles.");
      out.Sample("process_open_fds", {}, handles);
    }
  });
}

}  // namespace monitor::metrics
