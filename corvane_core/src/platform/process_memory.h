#pragma once
// The allocator settings every process entry applies first (the executable
// and the benchmarks that stand in for it). Backups and restores pass many
// short-lived buffers of 256 KiB to several MiB between threads; mapped,
// they go back to the system when freed instead of lingering in per-thread
// heaps, and the heap is trimmed past 1 MiB free. Call once, before threads
// start.

namespace corvane {

void configureProcessAllocator();

}  // namespace corvane
