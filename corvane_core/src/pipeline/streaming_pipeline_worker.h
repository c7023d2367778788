#pragma once
// processStreamIsolated: the per-file backup pipeline of one large file
// (virtual disk, database backup, volume image, System State file) run in a
// worker of its own. The worker reads the file in 2 MiB segments, cuts it into
// content-defined chunks (large-file set: 8 KiB / 64 KiB / 512 KiB), names
// each by its chunk id, asks the caller whether the store holds it, and
// compresses (gzip when strictly smaller) and encrypts every new chunk,
// handing its stored bytes to the caller. It shares no state with the caller:
// the two sides talk through messages (protocol below), the key crosses as a
// copy and the worker builds its own encryptors from it.
//
// What the caller can rely on when the call returns a result:
//  - `chunkHashes` lists every chunk of the file in order (repeats included)
//    and equals what StreamingBackupPipeline gives for the same file;
//  - chunkExists was asked about every chunk, one question at a time, in file
//    order; upload was called for every chunk it answered false for, in file
//    order, and every upload call has returned;
//  - progress was called once per chunk, in file order.
//
// Threads and costs. The call blocks its thread, which also runs the
// chunkExists and progress callbacks. Upload callbacks run on up to
// `maxConcurrentUploads` helper threads at once (so `upload` must be safe to
// call concurrently with itself and with chunkExists); the worker never has
// more than that many uploads outstanding and waits for a free slot before it
// hands over the next one. Upload requests go from the worker straight to
// those helper threads, so the caller's thread only ever answers questions
// and reports progress. Chunk cut points and chunk ids are found on a pool
// of one thread per core (ParallelChunkStream: exactly the single-threaded
// chunker's cuts). One dedup question covers the chunks the stream has ready
// (about a 2 MiB read segment's worth), and a few questions are sent ahead of
// their answers; the caller still calls chunkExists one chunk at a time in
// file order. Progress points travel several to a message. Compression and
// encryption run on a second pool of one thread per core, with up to eight
// chunks per thread under way so that one large chunk does not hold the
// others up, while the chunks' order and ids stay those of the
// single-threaded pipeline. A chunk whose id repeats one still unanswered or
// not handed over is asked about only once that earlier copy is settled, so
// the store answers as it would have. Memory stays bounded whatever the file
// size: a few 2 MiB read segments per core, the chunks asked about and being
// encoded (8 per pool thread) and at most `maxConcurrentUploads` stored
// chunks waiting for their upload.
//
// Failures (what the call raises):
//  - BackupCancelledException("Backup cancelled by user") when it stopped on
//    cancellation. A cancel that comes before the worker is ready is kept and
//    applied as soon as it is (the file is then never opened); a later one
//    stops the pipeline at the next chunk, also while it waits for a dedup
//    answer or an upload slot: chunkExists is not called again, and reading
//    stops once the segment being read is in.
//  - StateError with the worker's text, "<error text>\n<stack trace>" (C++
//    keeps no trace, so the text ends with the line break): the file cannot be
//    opened or read, the key is not usable, chunkExists failed (the pipeline
//    stops and chunkExists is not called again), or an upload failed (recorded, the rest of the file is still
//    processed, and the first upload failure is raised at the end).
//  - StateError "isolate error" for an error message without text,
//    "backup pipeline isolate failed: <text>" for an uncaught error of the
//    worker, "backup pipeline isolate exited before producing a result" when
//    it ended without a final message.
// Whatever the outcome, the call returns only after the worker has ended and
// no upload callback is running any more.
//
// Protocol (maps with text keys; requests carry an integer "requestId"):
//   worker → caller: {"type": "ready"} first, then "dedup_request" (hashes:
//     the ids of a run of chunks in file order), "progress" (bytesProcessed:
//     one point per chunk, in order; totalBytes), and exactly one of "done"
//     (the eight result values), "error" (message) or "cancelled";
//   worker → upload threads (a channel of their own): "upload_request"
//     (hash, bytes);
//   caller and upload threads → worker: "start" (filePath, fileSize, keyBytes
//     or null, chunkerMinSize, chunkerAvgSize, chunkerMaxSize,
//     maxConcurrentUploads, encoderThreads, compressor), "dedup_reply"
//     (exists: one answer per id asked, or error: the first failure, the ids
//     after it not asked), "upload_reply" (error when failed), "cancel".
//     Unknown commands and replies whose id is not pending are ignored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "pipeline/streaming_backup_pipeline.h"
#include "pipeline/streaming_chunk_encoder.h"
#include "runtime/cancellation.h"

namespace corvane {

struct StreamingWorkerRequest {
  // Completes the run's cancellation (the token's whenCancelled).
  std::optional<CancellationToken> cancelSignal;
  // True when the chunk is already stored and must not be uploaded.
  std::function<bool(const std::string& chunkId)> chunkExists;
  std::string filePath;
  // Reported back as every progress call's total and as originalSize.
  std::int64_t fileSize = 0;
  // The 32-byte data key; none stores the chunks unencrypted.
  std::optional<Bytes> keyBytes;
  // How many upload callbacks may be outstanding at once, at least 1.
  int maxConcurrentUploads = 1;
  // (plaintext bytes processed so far, fileSize), once per chunk. Optional.
  std::function<void(std::int64_t bytesProcessed, std::int64_t totalBytes)> progress;
  // Takes a new chunk's stored bytes (compressed and/or encrypted).
  std::function<void(const std::string& chunkId, Bytes storedBytes)> upload;
  // The compression pool; the benchmark compares settings through it.
  StreamingEncoderOptions encoder{StreamingEncoderOptions::defaultThreads(), ChunkCompressor::libdeflate};
};

// Raises InvalidArgumentError for a missing callback or an upload limit
// below 1 before any worker starts; otherwise see the header comment.
StreamingBackupResult processStreamIsolated(StreamingWorkerRequest request);

}  // namespace corvane
