#pragma once
// The allocator settings every process entry applies first (the executable
// and the benchmarks that stand in for it). Backups and restores allocate and
// free many buffers on many threads: the scan's listings, file reports,
// manifest texts, chunk bodies of up to a few MiB. The heap is one for every
// thread, so a block one thread frees is ready for the next thread's need
// instead of lingering in the freeing thread's own heap; blocks of 4 MiB and
// more are mapped from the system and go back to it when freed; the heap is
// trimmed past 1 MiB free. With a heap per thread and 256 KiB mapped, the
// peak memory was the same, but every buffer past the mapping limit and
// every thread's heap that shrank and grew again came back as fresh pages,
// cleared and faulted in anew: twice the run's peak in page faults. A larger
// trim limit raised the peak. Call once, before threads start.

namespace corvane {

void configureProcessAllocator();

}  // namespace corvane
