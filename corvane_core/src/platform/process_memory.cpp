/*
 * Limits glibc malloc to one arena and fixes its mapping and trimming thresholds.
 */
#include "platform/process_memory.h"

#include <malloc.h>

namespace corvane {

void configureProcessAllocator() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace corvane
