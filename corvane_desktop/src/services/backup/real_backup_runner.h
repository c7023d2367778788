#pragma once
// RealBackupRunner: one run of a file backup set to one storage destination.
// It scans the include roots, compares every file with the newest manifest
// of the set on that destination, stores each file's content as one chunk
// unless the destination already holds it under the run's own key, writes at
// most one pack with its index, and writes the file manifest last, so every
// stored manifest points only at chunks already stored.
//
// Beyond the plain algorithm, a run:
//  - is not a success when an include root does not exist or cannot be read
//    (the other roots are still backed up), nor when every file failed to
//    read (then nothing is written); failed files are reported failed and
//    named, with their errors, in errorMessage;
//  - skips a sub-folder it cannot list, logs it and reports it "skipped"
//    (with the previous files below it, which are not reported deleted);
//  - refuses to store plaintext into a set whose newest manifest on this
//    destination is encrypted when it holds no data key;
//  - gives two include roots with the same folder name distinct relative
//    paths ("Photos", "Photos (2)");
//  - asks the catalog before encrypting, and deduplicates only against packs
//    stored under its own key (PackKeyTag), so every restore point restores;
//  - builds the pack as one file, beside its final place when the
//    destination offers one (a folder destination then takes it by fsync and
//    rename, so its bytes are written once), else in the spool folder, from
//    where it is uploaded with its length known, never whole in memory. The
//    file goes when the run ends without storing it; a process that dies
//    mid-run leaves it under its temporary name (which listings skip);
//  - reports what the destination holds, not what was read: a file counts
//    in bytesProcessed once its content is there (at once when the
//    destination held its chunk, else as the pack is stored, through the
//    backend's upload meter, several reports a second while the pack goes
//    out; bodies written into a pack built in place at a destination
//    without a limit are there as they are written), bytesUploaded and the
//    rate count the stored bytes the destination took, and every report's
//    elapsed time counts from the run's start.
//
// Memory stays flat whatever the tree's size in bytes or its largest file:
// the file workers write large bodies straight into the pack file (a file
// above the whole-read limit a piece at a time, never whole), the file bytes
// held whole and the small bodies on their way to the pack share the pack
// writer's append window, the previous manifest is read a piece at a time
// (whole, but as a stream of events, from a destination that cannot tell
// its size), and the new one is written to a file a piece at a time (text,
// encryption, base64). What grows with the number of files is a small record
// per file, the previous manifest's index (on a re-run) and the result's
// reports; the run's end, where they meet, holds no pack catalog (it goes
// once every file is decided, before the pack is stored) and no previous
// index, and the reports take the scanned files' paths rather than copies.
//
// Threads: run() blocks its caller for the whole run and uses one thread per
// file lane (which reads, hashes and encrypts its files itself, unless
// workerPool asks for file workers), the scan worker and the pack writer worker;
// the manifest's entries are gathered on a thread of its own while the
// calling thread stores the pack and its index; that thread then writes the
// manifest's file (its completed_at taken then, after the pack and index are
// stored), and the calling thread stores it. onProgress is called from
// the run's threads, one call at a time. A runner serves one run.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/backup/folder_scan.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/runner_progress.h"
#include "services/catalog/runner_result.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class EncryptionKeyService;

struct RealBackupRunnerOptions {
  // The key service to read; null means EncryptionKeyService::instance().
  EncryptionKeyService* keys = nullptr;
  // The pack writer worker's settings (spool folder, memory threshold).
  PackWriterIsolateOptions packWriter;
  // Test seams of the folder scan.
  FolderScanOptions scan;
  // Lanes hand their files to a pool of worker threads, one per lane, one
  // message exchange per file, instead of reading, hashing and encrypting
  // them themselves (the default, which costs no thread switch per file).
  bool workerPool = false;
  // Test seam: a worker pool that cannot be started (one inline lane).
  bool disableWorkerPool = false;
  // The pack is built as one file (beside its final place when the
  // destination offers one, else in packWriter's spool folder) that file
  // workers write large bodies into directly; false keeps every body on the
  // pack writer's channel and streams the pack at the end.
  bool packFile = true;
  // Where the manifest's chunk references are recorded for the chunk
  // cleanup (ManifestRefsCache); none: ManifestRefsCache::defaultFolder().
  std::optional<std::filesystem::path> refsCacheFolder;
};

class RealBackupRunner {
 public:
  using ProgressCallback = std::function<void(const RunnerProgress&)>;

  // `backend` is the destination to write to (the set's first destination
  // as the destination factory makes it, when the caller has no other).
  // Raises InvalidArgumentError("backend") when it is null.
  RealBackupRunner(BackupSet backupSet, std::string userId, std::shared_ptr<BackupBackend> backend,
                   RealBackupRunnerOptions options = {});

  // Returns a result for success, nothing to back up, a locked or missing
  // key, an unreadable include root, all files failing and cancellation;
  // raises every other failure after logging it ("run aborted: <error>").
  RunnerResult run(const ProgressCallback& onProgress, int parallelism,
                   std::optional<CancellationToken> cancelToken = std::nullopt);

  const BackupSet& backupSet() const { return backupSet_; }
  const std::vector<std::string>& excludePatterns() const { return excludePatterns_; }

 private:
  BackupSet backupSet_;
  std::string userId_;
  std::vector<std::string> excludePatterns_;
  std::shared_ptr<BackupBackend> backend_;
  RealBackupRunnerOptions options_;
};

}  // namespace corvane
