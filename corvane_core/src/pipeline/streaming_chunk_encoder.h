#pragma once
// StreamingChunkEncoder: the gzip-if-smaller and encryption steps of the
// streaming pipeline, run for many chunks at once on a bounded pool of
// threads, with the stored bodies handed back in the order the chunks were
// submitted.
//
// Compression is by far the slowest stage of the pipeline (zlib at level 6
// manages about 55-60 MB/s on one core, libdeflate a few times that, against
// more than 1 GB/s for chunking, hashing and AES-GCM), so the pipeline thread
// keeps taking chunks (cut and hashed on a pool of their own) and asking the
// dedup questions in file order while up to `threads` chunks are compressed
// and encrypted beside it. Every body is the
// one encodeStoredChunk() would give for the same chunk (with the zlib
// compressor byte for byte after decryption; with libdeflate the same gzip
// format, read back by the same decoder).
//
// Each pool thread builds its own encryptor from the key bytes (an encryptor
// serves one thread) and disposes of it when the encoder is destroyed.
//
// Threads: one thread submits and takes results. Memory: at most
// `window()` chunks (each sharing its read segment) and their bodies, plus
// per pool thread a compressor and an output buffer as large as the largest
// chunk it has compressed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "chunking/fastcdc_engine.h"
#include "common/bytes.h"
#include "compression/gzip_compressor.h"

namespace corvane {

enum class ChunkCompressor {
  zlib,        // gzipIfSmaller(): deflate level 6, window 15, memory level 8
  libdeflate,  // libdeflate at level 6: the same gzip format, several times faster
};

// gzip-if-smaller with libdeflate: kept only when strictly shorter.
GzipResult libdeflateGzipIfSmaller(ByteSpan plaintext);

struct StreamingEncoderOptions {
  // Pool threads; 0 compresses and encrypts on the submitting thread.
  unsigned threads = 0;
  ChunkCompressor compressor = ChunkCompressor::libdeflate;

  // The pool size the worker uses: every core the process may run on
  // (usableCores()), at most 16.
  static unsigned defaultThreads();
};

class StreamingChunkEncoder {
 public:
  // Without key bytes the bodies are stored unencrypted. A key that is not
  // 32 bytes raises InvalidArgumentError at once.
  StreamingChunkEncoder(const std::optional<Bytes>& keyBytes, StreamingEncoderOptions options);
  // Waits for the jobs still running, then stops the pool.
  ~StreamingChunkEncoder();
  StreamingChunkEncoder(const StreamingChunkEncoder&) = delete;
  StreamingChunkEncoder& operator=(const StreamingChunkEncoder&) = delete;

  // How many chunks may be submitted and not yet taken before submit() makes
  // the caller take the oldest first. Results are taken in submission order,
  // and one chunk may take up to 64 times as long as another (8 KiB to
  // 512 KiB), so the window holds several chunks per thread: the others keep
  // working while the oldest finishes.
  std::size_t window() const { return window_; }
  static constexpr std::size_t kWindowPerThread = 8;

  // Starts encoding one chunk (the chunk keeps its read block alive).
  // Callers keep at most window() results outstanding.
  std::future<Bytes> submit(Chunk chunk);

 private:
  struct Job {
    Chunk chunk;
    std::promise<Bytes> result;
  };
  class Slot;

  void runThread();
  Bytes encode(ByteSpan plaintext, Slot& slot);

  std::optional<Bytes> key_;
  StreamingEncoderOptions options_;
  std::size_t window_;
  std::unique_ptr<Slot> inlineSlot_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane
