#pragma once

#include "metrics/registry.h"

namespace monitor::metrics {

// Adds the standard process metrics to `registry`, read at each scrape: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds and process_start_time_seconds (one implementation per platform).
void AddProcessCollector(Registry& registry);

// monitor_build_info{version="..."} 1.
void AddBuildInfo(Registry& registry, const std::string& version);

}  // namespace monitor::metrics
