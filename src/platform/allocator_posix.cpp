#ifndef _WIN32
#include "platform/allocator.h"

// <cstdlib> brings the C library's feature macros, __GLIBC__ among them.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quarvel::platform {

void TuneAllocatorForServer() {
#if defined(__GLIBC__)
  // Setting either limit by hand also stops glibc from moving the mapping limit on its own.
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
#endif
}

}  // namespace quarvel::platform
#endif
