#pragma once

namespace monitor {

// Hands the memory the allocator holds free back to the system. Memory freed by one thread stays
// in that thread's allocator arena, so large reports decoded by different writer threads one
// after another would otherwise add up in the resident size as if held at once. Costs a walk of
// the allocator's free lists: for after freeing something large, not for every report.
void ReturnFreeMemory();

}  // namespace monitor
