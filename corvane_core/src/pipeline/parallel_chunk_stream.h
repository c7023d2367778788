#pragma once
// ParallelChunkStream: the chunks of a ChunkSource, each with its chunk id,
// cut and hashed on a pool of threads. The chunks, their order and their ids
// are exactly those of FastCDCEngine::chunkStream over the same bytes.
//
// How it stays exact. The gear fingerprint shifts left by one bit per byte,
// so after 64 bytes it no longer depends on anything older: its value at any
// offset is a function of the 64 bytes before it. The source is read in
// large segments, and each segment is scanned on the pool for every offset
// where that rolling value passes either mask (a candidate cut); a segment's
// scan is primed with the 64 bytes before it. The real cut points are then
// walked in file order, one segment at a time: from a chunk start the walk
// recomputes the first 64 fingerprint steps itself (the chunker starts its
// fingerprint at zero after the minimum size, so those steps depend on where
// the chunk began) and takes the first candidate after them that passes the
// mask in force at that length, or the maximum size. That walk touches a few
// candidates per chunk, so it keeps up with any number of scanning threads.
//
// Where the work runs. Hashing bytes fetched back from memory costs about
// twice as much as hashing bytes still in the core's cache, so the thread
// that read and scanned a segment hashes its chunks. When it is the
// segment's turn in the walk and nobody is walking, that thread walks it
// (and the ready segments after it), then hashes the chunks it cut.
// Otherwise it cuts the segment as if a chunk began at its first byte, drops
// that first guess and hashes the rest (after one cut, the guessed cuts
// mostly fall on the real ones), and leaves the segment to whichever thread
// walks next, which takes the guessed id of any chunk with the same start
// and length and hashes only the others. No thread waits for its turn. A
// chunk is handed to the consumer only once the maximum chunk size of bytes
// after its start has been read (or the source has ended), as the serial
// chunker cuts it.
//
// Threads: a driver thread reads the source (one read at a time, in order)
// and hands segments to the pool; one consumer thread calls next(). A source
// that can be read at offsets (a file) is read on the pool instead, each
// segment by the task that scans it, so copying the bytes in is spread over
// the cores as well. The source must outlive the stream.
//
// Memory is bounded whatever the source's size: at most `readAhead` segments
// being read, scanned or walked plus `waitingBatches` batches of chunks
// waiting for the consumer, plus whatever chunks the consumer still holds (a
// chunk keeps its segment alive; a chunk that crosses a segment join is
// copied into its own buffer). Segment buffers are reused, so a long stream
// does not page in fresh memory for every read.
//
// Failures: a read error or a failure on the pool is raised from next() after
// every chunk that could be cut from the bytes read before it (the same
// chunks ChunkStream gives before the same error). Destroying the stream
// stops the driver after its current read and waits for it and the pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunking/fastcdc_engine.h"

namespace corvane {

struct ParallelChunkOptions {
  // Threads that scan segments and hash chunks; 0 is taken as 1.
  unsigned threads = 1;
  // Bytes per read; 0 is taken as FastCDCEngine::kReadBlockSize.
  std::size_t segmentSize = FastCDCEngine::kReadBlockSize;
  // Segments read ahead of the cut-point walk (read, scanned or waiting for
  // their turn in it); 0: threads + 2.
  std::size_t readAhead = 0;
  // Batches of cut chunks (a segment's worth each) waiting for the consumer.
  std::size_t waitingBatches = 4;
  // Segments the consumer may keep alive at once through the chunks it still
  // holds. Their buffers are kept for reuse too, so a consumer that holds
  // many chunks does not make every read page in (and clear) a fresh buffer.
  std::size_t heldByConsumer = 0;
};

struct HashedChunk {
  Chunk chunk;
  std::string id;  // hashChunk(chunk.data)
};

class ParallelChunkStream {
 public:
  // The engine and the source must outlive the stream. Reading starts at once.
  ParallelChunkStream(const FastCDCEngine& engine, ChunkSource& source, ParallelChunkOptions options);
  ~ParallelChunkStream();
  ParallelChunkStream(const ParallelChunkStream&) = delete;
  ParallelChunkStream& operator=(const ParallelChunkStream&) = delete;

  // The next chunk in file order, or nothing at the end of the source.
  std::optional<HashedChunk> next();
  // The chunks that follow in file order, as many as are cut and hashed
  // already (at least one; the rest of a batch next() had started), or none
  // at the end of the source. Lets a consumer handle chunks a batch at a time
  // without waiting for more than the first. Failures as for next().
  std::vector<HashedChunk> nextBatch();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
