/*
 * Counts the cores in the calling thread's affinity mask, with the hardware's thread count as
 * fallback.
 */
#include "common/cpu_cores.h"

#include <sched.h>

#include <thread>

namespace corvane {

unsigned usableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency() may return 0 for "unknown"; callers still get at least 1.
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 2u : online;
}

}  // namespace corvane
