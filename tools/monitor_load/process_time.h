#pragma once

namespace monitor::load {

// Processor time this process has used so far, user and system, in seconds.
double CpuSeconds();

}  // namespace monitor::load
