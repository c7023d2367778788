#pragma once
// PackWriterIsolate: the handle a backup runner holds on its pack writer
// worker (pack_writer_worker.h), the thread that owns the run's one
// PackWriter. The runner sends every chunk it has to store with
// appendFireAndForget(), then asks for the counters, the index bytes and the
// pack, which it uploads, and shuts the worker down on every way out.
//
// What a runner relies on: spawn() at the start; one appendFireAndForget()
// per new chunk; getStats() after the last append (it counts every append
// sent before it: one sender's messages arrive in order); a run with
// appendErrors above 0 writes no manifest; with chunkCount 0 nothing is
// uploaded; otherwise getIdxBytes(), then streamPack() handed to the
// destination's putStream() under the pack key (its size() is the pack's
// length, known before the first byte), then the index under the index key;
// shutdown() at the end.
//
// With options.writer.packFile set, the worker builds the pack as that one
// file, and a runner may reserve slots in it (reserveSlot) that its own
// threads fill by path, so large bodies never cross the channel; the
// finished file is handed over by finishPackFile().
//
// Memory stays flat whatever the run's size: the worker's PackWriter spools
// bodies past its memory threshold to a temporary file; appends in flight
// (sent, not yet taken by the worker) are capped by a byte window, past which
// appendFireAndForget() waits for the worker instead of queueing without
// bound (a runner may reserve its bodies in the same window before it reads
// them: reserveWindow()); and the pack is pulled from the worker one block per read of the
// upload, never pushed whole through a channel.
//
// Failures: requests after shutdown() raise StateError "PackWriterIsolate is
// already shut down"; requests pending at shutdown() fail with "PackWriterIsolate
// shut down mid-request"; a worker that ends on its own fails them with
// "PackWriterIsolate worker ended unexpectedly"; failures in the worker cross
// as text (StateError with the worker's text; pack reads with "pack stream
// worker error: " in front).
//
// Threads: every operation may be called from any thread (the file lanes of
// a run append concurrently); requests block until answered. Cost: two
// threads (the worker and a reply dispatcher); each append copies nothing
// (the body moves to the worker). The worker spawn() starts takes appends
// from a queue beside its channel, woken by one message per burst; a body
// given to spawnWithBody() gets each append as an "append" message.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "pack/pack_writer.h"
#include "runtime/message.h"
#include "runtime/pending_requests.h"
#include "runtime/worker.h"
#include "services/catalog/pack_stream_source.h"

namespace corvane {

class PackAppendQueue;

struct PackWriterIsolateStats {
  std::int64_t chunkCount = 0;     // chunks appended so far
  std::int64_t totalPackSize = 0;  // 16-byte header plus every stored body
  std::int64_t appendErrors = 0;   // appends that failed in the worker
  std::int64_t failedBodyBytes = 0;  // the bodies of those appends
  bool outOfSpace = false;         // one failed because its file system was full
  std::string firstAppendError;    // the first failure's text, for the run log
};

struct PackWriterIsolateOptions {
  // The window bounds the bodies in flight (and, for a runner that reserves
  // in it, the file bytes it is reading); the writer keeps only the first
  // few megabytes of bodies in memory and spools the rest. Together they are
  // what a run's pack costs in memory, whatever its size.
  static constexpr std::size_t kDefaultAppendWindow = 32u << 20;
  static constexpr std::size_t kDefaultMemoryThreshold = 8u << 20;
  static constexpr std::size_t kDefaultReadBlock = 1u << 20;

  // The worker's writer: memory threshold, spool folder, spool opener.
  PackWriterOptions writer = defaultWriterOptions();

  static PackWriterOptions defaultWriterOptions() {
    PackWriterOptions options;
    options.memoryThreshold = kDefaultMemoryThreshold;
    return options;
  }
  // Body bytes that may be in flight to the worker; 0 means unbounded. A
  // body larger than the window still goes when nothing else is in flight.
  std::size_t appendWindowBytes = kDefaultAppendWindow;
  // Largest block one read of the pack stream asks the worker for.
  std::size_t readBlockBytes = kDefaultReadBlock;
};

// A body slot in the worker's pack file (pack file mode): the caller writes
// `length` bytes at `offset` of the file at `path`, then commits or aborts.
struct PackSlot {
  std::int64_t entry = 0;
  std::uint64_t offset = 0;
  std::string path;
};

// The finished pack file (pack file mode).
struct PackFileInfo {
  std::string path;
  std::int64_t size = 0;
};

// With a pack file, a body longer than this is best written by its producer
// straight into a slot (reserveSlot), sparing the writer's one thread the
// largest copies; shorter ones go through the writer, which gathers those
// waiting into one write. The bound is high on purpose: writes into one file
// take that file's lock in the kernel, so producers that each write their own
// bodies do not copy side by side, they queue (and spin) on the lock, and
// spend about three times the CPU of one thread writing the same bytes.
inline constexpr std::int64_t kPlaceBodiesAbove = 256 * 1024;

class PackWriterIsolate {
 public:
  // Starts the worker ("pack-writer-isolate") and returns once it is ready.
  // Raises StateError when the worker ends before it is ready.
  static std::unique_ptr<PackWriterIsolate> spawn(PackWriterIsolateOptions options = {});
  // For tests of the protocol: runs `body` in place of the pack writer worker.
  static std::unique_ptr<PackWriterIsolate> spawnWithBody(Worker::Body body, PackWriterIsolateOptions options = {});

  PackWriterIsolate(const PackWriterIsolate&) = delete;
  PackWriterIsolate& operator=(const PackWriterIsolate&) = delete;
  // Shuts the worker down.
  ~PackWriterIsolate();

  // Sends one chunk: its 32-byte raw id (SHA-256 of the plaintext), the stored
  // body and the plaintext size (absent: the body's length). Never learns the
  // outcome; failures show in getStats().appendErrors.
  void appendFireAndForget(ByteSpan hash, Bytes body, std::optional<std::int64_t> plaintextSize);

  // The append window as a budget for bodies that are still being produced:
  // a runner reserves the bytes of a body before it reads the file, so the
  // file bytes in flight across all its lanes, plus the bodies on their way
  // to the worker, stay within the window. reserveWindow() waits until the
  // bytes fit, or until nothing else is reserved or in flight (one body of
  // any size always goes); it raises "PackWriterIsolate is already shut
  // down" after shutdown(). A reservation ends either with appendReserved(),
  // which hands it to the worker with the body (the worker's receipt releases
  // it), or with releaseWindow() when no body is appended. With an unbounded
  // window (0) these calls do not wait.
  void reserveWindow(std::uint64_t bytes);
  void releaseWindow(std::uint64_t bytes);
  // appendFireAndForget() for a body whose bytes were reserved: `reserved` is
  // what reserveWindow() took for it (the body may differ in length).
  void appendReserved(ByteSpan hash, Bytes body, std::optional<std::int64_t> plaintextSize, std::uint64_t reserved);
  // An empty buffer with room for a body of `bytes` to append: with a pack
  // file, the room of a body the worker has written already when one fits
  // (see PackAppendQueue::bodyFor), so small bodies are not allocated anew
  // for every file; else a new one. Any thread.
  Bytes bodyFor(std::size_t bytes);

  // Pack file mode (options.writer.packFile set): reserves a slot of
  // `length` body bytes for the chunk `hash` (32 raw bytes, or empty when
  // the body is written before its id is known: the commit then names it)
  // and waits for the worker's answer. StateError with the worker's text
  // when it refuses. Every slot must be settled: commitSlot() once its bytes
  // are written, abortSlot() when they could not be (the worker then drops
  // the entry, so the pack never holds a torn body). Both send without
  // waiting; a commit the worker refuses (a slot reserved without its id
  // committed without one) counts as an append error.
  PackSlot reserveSlot(ByteSpan hash, std::int64_t length, std::optional<std::int64_t> plaintextSize);
  void commitSlot(std::int64_t entry, ByteSpan hash = {});
  void abortSlot(std::int64_t entry);
  bool hasPackFile() const { return !options_.writer.packFile.empty(); }

  PackWriterIsolateStats getStats();
  // Pack file mode: finalises the writer and returns its finished pack file,
  // which stays the worker's (removed at shutdown unless moved away before).
  PackFileInfo finishPackFile();
  // The complete index file. Finalises the writer; a second call gives the
  // same bytes.
  Bytes getIdxBytes();
  // A stream of the complete pack file for putStream(). Finalises the writer.
  // The stream must not outlive this handle.
  std::unique_ptr<PackStreamSource> streamPack();

  // Ends the worker; safe to call more than once.
  void shutdown();
  bool isShutDown() const { return shutDown_.load(); }

 private:
  friend class PackStreamSource;

  PackWriterIsolate(std::unique_ptr<Worker> worker, std::shared_ptr<MessagePort> control,
                    PackWriterIsolateOptions options);
  static std::unique_ptr<PackWriterIsolate> start(Worker::Body body, PackWriterIsolateOptions options);

  void ensureRunning() const;
  // Sends the command with the next request id and waits for the answer map
  // (answers carrying "error" are returned as they are).
  Message request(Message command);
  void sendToWorker(Message message);
  void dispatch(Message message);
  void dispatchLoop(std::vector<Message> heldBack);
  void releaseCredit(std::int64_t bytes);
  void sendAppend(ByteSpan hash, Bytes body, std::optional<std::int64_t> plaintextSize, std::uint64_t credit);

  std::unique_ptr<Worker> worker_;
  std::shared_ptr<MessagePort> control_;
  PendingRequests pending_;
  std::atomic<bool> shutDown_{false};
  std::atomic<bool> workerEnded_{false};
  PackWriterIsolateOptions options_;
  std::mutex shutdownMu_;

  std::mutex windowMu_;
  std::condition_variable windowCv_;
  std::uint64_t inFlight_ = 0;

  std::thread dispatcher_;
  // The pack writer worker's append queue (spawn(); none for another body).
  std::shared_ptr<PackAppendQueue> appendQueue_;
};

}  // namespace corvane
