#pragma once
// ChunkWindow: opens the chunks of one file on several threads, ahead of the
// one thread that writes them in order.
//
// Chunk i is opened into slot i % window, once the writer has released chunk
// i - window; so at most `window` chunks are open at a time whatever the
// file's size, and the slots' buffers serve chunk after chunk (no fresh
// memory, no pages to fault in or give back once they have grown to the
// largest chunk). take() hands chunk i to the writer when it is open and
// raises what opening it raised (the writer opens it itself when no thread
// has started it: sooner than waking one); release() gives its slot to the
// chunk `window` places later. A thread is woken only once a quarter of
// the window is free (waking costs the writer a system call and, often, its
// processor), and wakes the next itself.
//
// Threads: take() and release() from the one writing thread, in index
// order; the opening function runs on the window's own threads, one chunk
// per call. The destructor stops the threads and waits for the chunks being
// opened (at most one per thread).

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "services/catalog/chunk_bytes.h"
#include "services/hyperv_restore/partial_disk_file.h"

namespace corvane {

// One opened chunk: the stored bytes themselves when they are the chunk (no
// copy), else the first `length` bytes of `decoded`; and its zero runs.
struct OpenedChunk {
  std::optional<ChunkBytes> stored;
  Bytes decoded;  // reused from chunk to chunk; only ever grows
  std::size_t length = 0;
  std::vector<ZeroRun> zeroRuns;

  ByteSpan bytes() const { return stored ? stored->bytes() : ByteSpan(decoded).first(length); }
};

class ChunkWindow {
 public:
  // Opens chunk `index` into `into` (what an earlier chunk left there is its
  // to overwrite); raises when the chunk cannot be opened.
  using Open = std::function<void(std::size_t index, OpenedChunk& into)>;

  // Starts min(threads, count) threads (at least one when count > 0).
  ChunkWindow(std::size_t count, std::size_t threads, std::size_t window, Open open);
  ~ChunkWindow();
  ChunkWindow(const ChunkWindow&) = delete;
  ChunkWindow& operator=(const ChunkWindow&) = delete;

  // Waits for chunk `index` (the one after the last released) and returns
  // it, valid until release(index); raises what opening it raised.
  const OpenedChunk& take(std::size_t index);
  void release(std::size_t index);

 private:
  struct Slot {
    OpenedChunk chunk;
    std::exception_ptr error;
    bool ready = false;
  };

  void work();
  // Chunks that may be opened now (mu_ held).
  std::size_t claimable() const;

  const std::size_t count_;
  const std::size_t window_;
  const std::size_t wakeBatch_;  // free slots that are worth waking a thread for
  Open open_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable writerCv_;  // the writer waits for its chunk
  std::condition_variable workerCv_;  // the threads wait for a free slot
  std::size_t next_ = 0;              // the next chunk to open
  std::size_t released_ = 0;          // chunks below this are written
  std::size_t awaited_ = static_cast<std::size_t>(-1);  // the chunk the writer waits for
  std::size_t sleeping_ = 0;  // threads waiting for a slot
  bool wakePending_ = false;   // a thread was woken and has not run yet
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane
