#pragma once

namespace monitor {

// Hands the memory the allocator holds free back to the system. Memory freed by one thread stays
// in that thread's allocator arena, so large reports decoded by different writer threads one
// after another would otherwise add up in the resident size as if held at once. Costs a walk of
// the allocator's free lists: for after freeing something large, not for every report.
void ReturnFreeMemory();

// Sets the allocator's thresholds for a server whose calls come and go by the tens of thousands a
// second; once, at the start of main. With the C library's defaults each thread's arena gives its
// free top back to the system as soon as it passes 128 KiB (more once large blocks have come and
// gone), so the arenas of gRPC's calls, freed and taken again moments later, would be handed back
// and faulted in again page by page: a fault every three or four reports flat out, each costing
// processor time and a wait. So an arena keeps up to 8 MiB free at its top, and a block of 4 MiB
// or more is mapped for itself, so that a large report's memory still goes back when it is freed
// (ReturnFreeMemory gives back the rest after one). On Windows, whose heap has no such
// thresholds, it does nothing, and ReturnFreeMemory compacts the heap (_heapmin).
void TuneAllocator();

}  // namespace monitor
