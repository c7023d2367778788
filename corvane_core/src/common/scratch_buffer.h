#pragma once
// ScratchBuffer: the bytes one worker reads into, works on and writes out,
// file after file, without paying for them every time. Its memory is taken
// uncleared (its user writes every byte before reading it) and only when a
// larger size is asked for than it holds; it is kept until release() or the
// end of the buffer. A loop that keeps one buffer for all its files costs one
// allocation for its largest need, instead of an allocation, a clearing and
// the first-touch page faults of fresh memory for every file: buffers of
// 4 MiB and more are mapped fresh from the system each time, and smaller
// ones come back fresh whenever the heap was trimmed meanwhile
// (platform/process_memory.h).
//
// One owner, one thread at a time. Memory: the largest size asked for,
// rounded up to kScratchGranule, until released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvane {

class ScratchBuffer {
 public:
  static constexpr std::size_t kScratchGranule = 64 * 1024;

  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ScratchBuffer(ScratchBuffer&&) noexcept = default;
  ScratchBuffer& operator=(ScratchBuffer&&) noexcept = default;

  // The first `size` bytes of the buffer, grown first when it holds fewer;
  // what they contain is unspecified (left from earlier use, or never set).
  std::span<std::uint8_t> take(std::size_t size);
  // The same, keeping the first `keep` bytes (at most `size`) across a growth.
  std::span<std::uint8_t> grow(std::size_t size, std::size_t keep);

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Gives the memory back.
  void release();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

}  // namespace corvane
