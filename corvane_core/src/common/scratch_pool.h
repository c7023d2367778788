#pragma once
// ScratchPool: scratch buffers (scratch_buffer.h) shared by the threads of
// one run. A thread borrows a buffer for one job (a file, a streamed chunk)
// and gives it back when the job is done: the smallest idle buffer that
// already holds the size asked for, else the largest idle one (its user
// grows it), else a new, empty one. So the pool never holds more buffers
// than were in use at once, and a large buffer serves the next large job
// instead of being allocated anew; a buffer given back larger than
// `keepUpTo` is freed instead of kept, so one oversized job does not pin its
// memory for the rest of the run, and so is one given back while `keepIdle`
// buffers are idle already, so that a burst of jobs at once does not pin its
// memory for the quieter rest of the run either.
//
// Thread-safe; a lease is used by one thread at a time. Memory: the idle
// buffers, each at most `keepUpTo`, at most `keepIdle` of them and no more
// than were ever borrowed at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/scratch_buffer.h"

namespace corvane {

class ScratchPool {
 public:
  // A borrowed buffer, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), buffer_(std::move(other.buffer_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (pool_) pool_->giveBack(std::move(buffer_));
    }
    ScratchBuffer& buffer() { return buffer_; }

   private:
    friend class ScratchPool;
    Lease(ScratchPool* pool, ScratchBuffer buffer) : pool_(pool), buffer_(std::move(buffer)) {}
    ScratchPool* pool_;
    ScratchBuffer buffer_;
  };

  explicit ScratchPool(std::size_t keepUpTo, std::size_t keepIdle = SIZE_MAX)
      : keepUpTo_(keepUpTo), keepIdle_(keepIdle) {}
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // A buffer for a job of `size` bytes; see above for which one. The pool
  // must outlive the lease.
  Lease borrow(std::size_t size);

  // The idle buffers and their bytes (tests, and a run's memory notes).
  std::size_t idleBuffers() const;
  std::size_t idleBytes() const;

 private:
  void giveBack(ScratchBuffer buffer);

  const std::size_t keepUpTo_;
  const std::size_t keepIdle_;
  mutable std::mutex mu_;
  std::vector<ScratchBuffer> idle_;
};

}  // namespace corvane
