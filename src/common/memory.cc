#include "common/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace monitor {

// On Windows there is nothing to tune: the C runtime's malloc is the process heap, whose
// low-fragmentation front end keeps freed blocks by size for the next allocation and decommits
// free pages on its own terms; it has no thresholds to set.
void TuneAllocator() {
#if defined(__GLIBC__)
  constexpr int kMapFrom = 4 << 20;
  constexpr int kKeepFree = 8 << 20;
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, kKeepFree);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#elif defined(_WIN32)
  _heapmin();  // the heap's free pages back to the system
#endif
}

}  // namespace monitor
