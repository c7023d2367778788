#pragma once
// BackupFileDispatch: the file loops of one file backup run. Each lane claims
// the next unclaimed scanned files (small ones a few at a time, a large one
// alone) and, one file after the other, has each read, hashed and (when the run
// encrypts) encrypted — by its own pool worker, or on the lane itself when
// the run has no pool — then decides its status against the previous
// manifest, appends its chunk to the pack writer unless the catalog already
// holds it, and records the outcome and the progress.
//
// A file whose name a restore could not put back (a backslash in a name,
// a drive-like first name) is not stored: it is reported "skipped" with the
// reason (FileReport::error), once per run, and named in skippedNames();
// the command line ends such a run with its own exit code.
//
// A file whose path is not valid UTF-8 cannot be named in the manifest: it
// is reported failed ("file name is not valid UTF-8: <path>", the path with
// its stray bytes written \xNN) without being read, and the run goes on.
//
// The catalog is asked as soon as a file's hash is known, before anything is
// encrypted: a file whose content is already stored is never encrypted just
// to be dropped.
//
// A file that cannot be read, hashed or encrypted is reported failed with its
// error and the run goes on; a cancellation (the token, or a worker's
// BackupFileWorkerCancelled) sets the cancelled flag and stops every lane at
// its next file. Anything else a lane raises (a progress callback that
// throws) stops all lanes and is raised again by run().
//
// Threads: run() and runAlone() block; they start one thread per lane and
// return when all have ended. The shared run state is guarded by one mutex,
// so progress callbacks arrive one at a time; the catalog is only read, the
// pack writer and run log are thread-safe. Each finished file costs one small
// record (its place in the scan list, its id and status); the manifest
// entries and the reports are made from them and the scan list at the end.
//
// Memory: with a pack file (the runner's default), a body above
// placeBodiesAbove is written into its slot of the pack file by the file
// worker (or the lane) itself, and a file above the whole-read limit is never
// held whole. On a lane, one that looks new (the previous manifest has no
// entry of its size and time) is read once, its body written while it is
// hashed, and dropped from the pack again when the catalog turns out to hold
// it; otherwise it is hashed a piece at a time and, when the catalog lacks
// it, read again, encrypted and written a piece at a time (a file that
// changed in between fails, and its slot is dropped from the pack). A file read whole,
// and the smaller bodies on their way through the pack writer's channel, are
// reserved in the pack writer's append window before the file is read, so the
// file bytes in flight across all lanes stay within that window plus one
// piece per lane, whatever the number of lanes or the size of the largest
// file. Without a pack file the bodies of large files are read whole once the
// catalog says they are wanted, and reserved then; a body larger than the
// window goes alone. A lane of runAlone() keeps one encryptor for all its
// bodies, and borrows the buffer a file is read into (the file whole, or the
// ring of a large file's pieces) from the run's scratch pool and gives it
// back after the file: a file costs no allocation, clearing or key schedule
// of its own, and the pool holds no more buffers than the lanes used at once,
// each at most kScratchKeptBytes. A body for the channel is copied from that
// buffer into one of its own, exactly its length, and encrypted there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/scratch_pool.h"
#include "encryption/aes_gcm_encryptor.h"
#include "runtime/cancellation.h"
#include "runtime/run_log.h"
#include "services/backup/backup_file_worker_pool.h"
#include "services/backup/file_manifest.h"
#include "services/backup/previous_manifest.h"
#include "services/backup/scanned_file.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/file_report.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/runner_progress.h"

namespace corvane {

struct PackFileTarget;

struct FileFailure {
  std::string relativePath;  // as reported (displayName)
  std::string error;
};

// One file that finished, in finishing order: its place in the scan list,
// its status and, unless it failed, its chunk id.
struct FinishedFile {
  std::size_t file = 0;
  FileStatus status = FileStatus::newFile;
  Sha256Digest hash{};
  // The bytes read and hashed: what the manifest records as the file's size
  // (the scan's size is only what the file held before it was read).
  std::int64_t size = 0;
};

struct BackupFileDispatchContext {
  const std::vector<ScannedFile>* files = nullptr;
  const PreviousManifestIndex* previous = nullptr;
  const ChunkResolver* catalog = nullptr;
  PackWriterIsolate* packWriter = nullptr;
  RunLogger* log = nullptr;
  std::optional<CancellationToken> cancelToken;
  std::function<void(const RunnerProgress&)> onProgress;
  std::chrono::steady_clock::time_point runStart;
  std::int64_t totalBytes = 0;
  // With a pack file (the pack writer's pack file mode), bodies longer than
  // this are written into it by the file worker itself, and the bodies of
  // files above the whole-read limit always are, a piece at a time; shorter
  // ones travel through the pack writer's channel, which costs less per file
  // and writes them in bursts (see kPlaceBodiesAbove).
  std::int64_t placeBodiesAbove = kPlaceBodiesAbove;
  // Whether a body handed to the pack writer is at the destination already:
  // a pack built in place at a destination that takes it without a limit.
  // Otherwise the progress counts only files whose content the destination
  // held before, and the rest as the pack is stored (the runner reports that).
  bool bodiesStoredAsWritten = true;
};

class BackupFileDispatch {
 public:
  // Every scanned file finishes once: the record of finished files is sized
  // for them up front, so a large tree's list never holds a doubling's spare.
  explicit BackupFileDispatch(BackupFileDispatchContext context) : c_(std::move(context)) {
    if (c_.files) finished_.reserve(c_.files->size());
  }

  // Runs `lanes` loops. With a pool, lane j uses pool->workers()[j]; without
  // one, each lane reads itself and encrypts with `inlineEncryptor` (none:
  // plaintext; one lane at most, since an encryptor serves one thread).
  void run(BackupFileWorkerPool* pool, int lanes, AesGcmEncryptor* inlineEncryptor);
  // Runs `lanes` loops that each read, hash and (with `key`) encrypt their
  // files themselves, each with an encryptor of its own: no worker threads
  // and no messages per file. Bodies above placeBodiesAbove go straight
  // into the pack file, as a pool worker places them.
  void runAlone(int lanes, std::optional<ByteSpan> key);

  bool cancelled() const { return cancelled_; }
  std::int64_t filesProcessed() const { return filesProcessed_; }
  std::int64_t bytesProcessed() const { return bytesProcessed_; }
  std::int64_t bytesUploaded() const { return bytesUploaded_; }
  std::int64_t dedupCount() const { return dedupCount_; }
  // Bytes (as scanned) of the files whose chunk the destination held
  // already, and of those whose chunk went into the pack.
  std::int64_t dedupBytes() const { return dedupBytes_; }
  std::int64_t packedBytes() const { return bytesProcessed_ - dedupBytes_; }
  const std::vector<FinishedFile>& finished() const { return finished_; }
  const std::vector<FileFailure>& failures() const { return failures_; }
  const std::vector<FileFailure>& skippedNames() const { return skippedNames_; }

  // The manifest's entries: every file that did not fail, in finishing order,
  // viewing the scan list's texts.
  std::vector<FileManifestEntry> manifestEntries() const;
  // One report per finished file, failed ones included, in finishing order.
  std::vector<FileReport> reports() const;
  // The same reports followed by `later`, made by taking the paths of
  // `files` (the scan list the dispatch ran over) instead of copying them:
  // the list is spent afterwards (its texts moved out or released), and so
  // is the record of finished files. Saves a copy of every path at the end
  // of a run, where its memory peaks.
  std::vector<FileReport> takeReports(std::vector<ScannedFile>& files, std::vector<FileReport>&& later);

 private:
  class WindowReservation;
  struct LaneTools;
  struct Processed {
    std::string hashHex;
    std::optional<Bytes> body;  // absent: the catalog holds the chunk, or it was placed
    std::int64_t plaintextSize = 0;
    std::optional<std::int64_t> slotEntry;  // the body was written into this pack slot
    std::int64_t placedLength = 0;
  };

  void runLanes(int lanes, const std::function<void(int)>& body);
  void lane(BackupFileWorker* worker, AesGcmEncryptor* inlineEncryptor, LaneTools* tools = nullptr);
  Processed process(const ScannedFile& file, BackupFileWorker* worker, AesGcmEncryptor* inlineEncryptor,
                    WindowReservation& reservation, LaneTools* tools);
  Processed processWhole(const ScannedFile& file, LaneTools& tools);
  Processed processLargeInline(const ScannedFile& file, AesGcmEncryptor* inlineEncryptor);
  void abortSlotQuietly(std::int64_t entry);
  // Reserves a slot of the pack file for `out`'s body (its id and plaintext
  // size set), has `write` fill it, and records it in `out`; a failed write
  // gives the slot back and is raised.
  void placeInSlot(Processed& out, std::int64_t bodyLength, const std::function<void(const PackFileTarget&)>& write);
  void finishFile(std::size_t index, Processed processed, WindowReservation& reservation);
  void failFile(std::size_t index, const std::string& error);
  void skipName(std::size_t index, const std::string& reason);
  std::optional<std::string> skipReason(std::size_t file) const;
  void reportProgressLocked(const std::string& currentFile);

  // A lane claims up to this many files at once, fewer when they hold
  // kClaimBytes between them.
  static constexpr std::size_t kClaimFiles = 16;
  static constexpr std::int64_t kClaimBytes = 256 * 1024;
  // The largest scratch buffer the pool keeps: a large file's ring of pieces
  // (file_body_writer.h), which also holds any file read whole. One that a
  // file grown far past its scanned size made larger is freed instead.
  static constexpr std::size_t kScratchKeptBytes = 8u << 20;

  BackupFileDispatchContext c_;
  ScratchPool scratch_{kScratchKeptBytes};  // the lanes' read buffers
  std::mutex mu_;
  std::size_t next_ = 0;  // the first file no lane has claimed (guarded by mu_)
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stopped_{false};  // a lane raised; the others end at their next file
  std::int64_t filesProcessed_ = 0;
  std::int64_t bytesProcessed_ = 0;
  std::int64_t bytesUploaded_ = 0;
  std::int64_t dedupCount_ = 0;
  std::int64_t dedupBytes_ = 0;
  std::vector<FinishedFile> finished_;
  std::vector<FileFailure> failures_;
  std::vector<FileFailure> skippedNames_;
  std::unordered_map<std::size_t, std::string> skipReasons_;  // of skipped and failed files, by place in the scan list
};


}  // namespace corvane
