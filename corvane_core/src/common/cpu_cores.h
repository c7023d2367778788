#pragma once
// How many cores this process may run on.

namespace corvane {

// The cores of the process's CPU affinity, at least 1. Unlike
// std::thread::hardware_concurrency(), which counts every online CPU, this
// honours taskset and a container's cpuset: more threads than usable cores
// only take turns on them.
unsigned usableCores();

}  // namespace corvane
