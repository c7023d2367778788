#include "pipeline/streaming_chunk_encoder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "common/cpu_cores.h"

namespace corvane {
namespace {

// A process limited to some cores (taskset, a container's cpuset) sizes its
// pools by those, not by every online CPU. Affinity belongs to a thread, and
// the threads it starts inherit it, so each case runs on a thread of its own
// limited to the first `n` CPUs it may use.
TEST(StreamingEncoderOptionsTest, PoolsAreSizedByTheCoresTheProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usableCores(), cpus.size());

  for (std::size_t n : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (n > cpus.size()) continue;
    SCOPED_TRACE(std::to_string(n) + " of " + std::to_string(cpus.size()) + " CPUs");
    unsigned usable = 0;
    unsigned threads = 0;
    std::thread limited([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      usable = usableCores();
      threads = StreamingEncoderOptions::defaultThreads();
    });
    limited.join();
    EXPECT_EQ(usable, n);
    EXPECT_EQ(threads, std::min<unsigned>(static_cast<unsigned>(n), 16u));
  }
}

}  // namespace
}  // namespace corvane
