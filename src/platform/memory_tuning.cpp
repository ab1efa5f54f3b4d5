#include "platform/memory_tuning.h"

#include <cstdlib> // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void tuneMemoryForTransfers() {
#if defined(__GLIBC__)
  // Blocks up to 8 MiB come from the heap and are reused; the heap's top is
  // given back only past 64 MiB free, so memory still returns after a burst.
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}
