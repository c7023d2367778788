#include "platform/process_memory.h"

#include <malloc.h>

namespace corvane {

void configureProcessAllocator() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace corvane
