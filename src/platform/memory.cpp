#include "platform/memory.hpp"

#include <malloc.h>

namespace platform {

void keep_freed_memory() {
  // Blocks below the largest threshold glibc allows come from the heap rather than from maps of
  // their own, and the heap's free top is never trimmed.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
}

} // namespace platform
