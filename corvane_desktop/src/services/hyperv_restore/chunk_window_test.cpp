// ChunkWindow: chunks handed out in order whatever order the threads finish
// them in, never more than the window open at once, slots' buffers reused,
// a chunk's error raised at that chunk, and a window dropped half-way
// stopping its threads.
#include "services/hyperv_restore/chunk_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane {
namespace {

// Chunk i: its number written into a buffer of a drawn length, after a
// drawn short pause, so threads finish out of order.
void openNumbered(std::size_t index, OpenedChunk& into) {
  std::mt19937 random(static_cast<std::uint32_t>(index));
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
  into.length = 8 + random() % 5000;
  // Sized once for the longest, as a slot's buffer settles at the largest chunk.
  if (into.decoded.size() < 5008) into.decoded.resize(5008);
  std::fill(into.decoded.begin(), into.decoded.begin() + static_cast<std::ptrdiff_t>(into.length),
            static_cast<std::uint8_t>(index));
  std::memcpy(into.decoded.data(), &index, sizeof index);
}

TEST(ChunkWindow, HandsChunksOutInOrderWithinTheWindowReusingItsBuffers) {
  struct Case {
    std::size_t count, threads, window;
  };
  for (const Case c : {Case{500, 8, 16}, Case{300, 3, 1}, Case{50, 16, 64}, Case{1, 4, 4}, Case{0, 4, 4}}) {
    SCOPED_TRACE(std::to_string(c.count) + " chunks, " + std::to_string(c.threads) + " threads, window " +
                 std::to_string(c.window));
    std::atomic<std::size_t> released{0}, furthestAhead{0};
    std::set<const std::uint8_t*> buffers;
    ChunkWindow window(c.count, c.threads, c.window, [&](std::size_t index, OpenedChunk& into) {
      // Opened only once the chunk `window` places before it is written.
      std::size_t ahead = index - released.load();
      for (std::size_t seen = furthestAhead.load(); ahead > seen && !furthestAhead.compare_exchange_weak(seen, ahead);) {
      }
      openNumbered(index, into);
    });
    for (std::size_t i = 0; i < c.count; ++i) {
      const OpenedChunk& chunk = window.take(i);
      std::size_t number = 0;
      ASSERT_GE(chunk.bytes().size(), sizeof number);
      std::memcpy(&number, chunk.bytes().data(), sizeof number);
      ASSERT_EQ(number, i);
      buffers.insert(chunk.decoded.data());
      released = i + 1;
      window.release(i);
    }
    EXPECT_LT(furthestAhead.load(), std::max<std::size_t>(c.window, 1));
    EXPECT_LE(buffers.size(), c.window) << "a chunk got a buffer of its own";
  }
}

TEST(ChunkWindow, ChunkThatFailsRaisesAtItsTurnAfterTheChunksBeforeIt) {
  ChunkWindow window(100, 4, 8, [](std::size_t index, OpenedChunk& into) {
    if (index == 37) throw std::runtime_error("chunk 37 is damaged");
    openNumbered(index, into);
  });
  for (std::size_t i = 0; i < 37; ++i) {
    ASSERT_NO_THROW(window.take(i));
    window.release(i);
  }
  try {
    window.take(37);
    FAIL() << "chunk 37 was handed out";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 37 is damaged");
  }
}

TEST(ChunkWindow, DroppedHalfWayStopsItsThreadsWithoutOpeningTheRest) {
  std::atomic<std::size_t> opened{0};
  {
    ChunkWindow window(10000, 6, 8, [&](std::size_t index, OpenedChunk& into) {
      ++opened;
      openNumbered(index, into);
    });
    for (std::size_t i = 0; i < 20; ++i) {
      window.take(i);
      window.release(i);
    }
  }
  // What was open ahead of the writer, and the chunk each thread had begun.
  EXPECT_LE(opened.load(), 20u + 8u + 6u);
}

}  // namespace
}  // namespace corvane
