#include "services/backup/real_backup_runner.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "common/errors.h"
#include "common/time_format.h"
#include "models/store_overlap.h"
#include "runtime/run_log.h"
#include "services/backup/backup_file_dispatch.h"
#include "services/backup/backup_file_worker_pool.h"
#include "services/backup/file_manifest.h"
#include "services/backup/include_root_scan.h"
#include "services/backup/manifest_stream_writer.h"
#include "services/backup/previous_manifest.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/backup/utf8_text.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/housekeeping/damaged_index_repair.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/secret_bytes.h"
#include "services/catalog/run_numbers.h"
#include "services/catalog/run_manifest_store.h"
#include "services/catalog/run_pack_file.h"
#include "services/catalog/run_pack_store.h"
#include "services/storage/file_source.h"

namespace corvane {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kNamedFailures = 10;
// How often the progress speaks while the pack is being stored.
constexpr std::chrono::milliseconds kPackReportEvery{100};

std::string joinTexts(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

// "N files failed: a: why; b: why (and M more; see the run log)".
// The error of a failed folder item: why it could not be read.
std::string unreadFolderError(const FolderScanFolderError& folder) {
  return "folder could not be read: " + folder.message;
}

// "<n> folder(s) could not be read<then>: <folder>: <why>; ...".
std::string unreadFoldersText(const std::vector<FolderScanFolderError>& folders, const std::string& then) {
  std::vector<std::string> named;
  for (const FolderScanFolderError& f : folders) named.push_back(displayName(f.relativePath) + ": " + f.message);
  return std::to_string(folders.size()) + (folders.size() == 1 ? " folder" : " folders") + " could not be read" +
         then + ": " + joinTexts(named, "; ");
}

std::string failureSummary(const std::vector<FileFailure>& failures) {
  std::string out = std::to_string(failures.size()) + (failures.size() == 1 ? " file" : " files") + " failed: ";
  for (std::size_t i = 0; i < failures.size() && i < kNamedFailures; ++i) {
    if (i > 0) out += "; ";
    out += failures[i].relativePath + ": " + failures[i].error;
  }
  if (failures.size() > kNamedFailures) {
    out += " (and " + std::to_string(failures.size() - kNamedFailures) + " more; see the run log)";
  }
  return out;
}

// For each file of the previous run, whether the scan found it again: looked
// up on several threads (a large set holds hundreds of thousands of files).
std::vector<char> seenPreviousFiles(const std::vector<ScannedFile>& files, const PreviousManifestIndex& previous) {
  std::vector<char> seen(previous.files().size(), 0);
  if (seen.empty()) return seen;
  constexpr std::size_t kPerThread = 16384;
  const std::size_t threads =
      std::clamp<std::size_t>(files.size() / kPerThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  auto mark = [&](std::size_t part) {
    const std::size_t from = files.size() * part / threads;
    const std::size_t to = files.size() * (part + 1) / threads;
    for (std::size_t i = from; i < to; ++i) {
      if (const PreviousFile* found = previous.find(files[i].relativePath)) {
        std::atomic_ref<char>(seen[previous.positionOf(found)]).store(1, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t part = 1; part < threads; ++part) pool.emplace_back(mark, part);
  mark(0);
  for (auto& t : pool) t.join();
  return seen;
}

// Gives the heap's free pages back to the system, after the large indexes of
// the run's middle are released and before its end (the manifest and the
// reports) allocates anew: their pages, free between blocks still in use
// and so beyond the heap's own trimming, would otherwise count twice in the
// run's peak.
void returnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// One run: the state that lives from the start to the result.
class BackupRun {
 public:
  BackupRun(const BackupSet& set, const std::string& userId, const std::vector<std::string>& excludePatterns,
            std::shared_ptr<BackupBackend> backend, const RealBackupRunnerOptions& options,
            const RealBackupRunner::ProgressCallback& onProgress, int parallelism,
            std::optional<CancellationToken> cancelToken)
      : set_(set),
        userId_(userId),
        excludePatterns_(excludePatterns),
        backendPtr_(std::move(backend)),
        backend_(*backendPtr_),
        options_(options),
        onProgress_(onProgress),
        parallelism_(parallelism),
        cancelToken_(std::move(cancelToken)),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        startWall_(std::chrono::system_clock::now()),
        start_(SteadyClock::now()),
        runStartMs_(pinnedRunStartMs().value_or(epochMillis(startWall_))),
        log_(RunLogger::open(set.id())),
        runId_(runStartMs_, log_) {}

  RunnerResult run();

 private:
  struct ScanInputs;
  struct ManifestDraft;

  // The run, phase by phase; each phase below is one step of it.
  RunnerResult steps();
  // The include roots scanned while the newest manifest is read and the
  // store lock and the pack catalog are taken, each on a thread of its own.
  // `previousKey`: the other key of an open rotation, or null.
  void scanBesideLoads(ScanInputs& in, ChunkResolver& catalog, const PackKeyTag& tag, AesGcmEncryptor* reader,
                       AesGcmEncryptor* previousKey);
  // Files of the run's own folder destination, when it lies inside a source,
  // left out of the scan; the note that says so on every run ("" when none).
  std::string leaveStoreOutOfScan(IncludeRootScan& scan);
  // A scan without files: no run (a failure when a root could not be read).
  RunnerResult endWithoutFiles(const IncludeRootScan& scan, const std::string& rootProblems);
  // The newest manifest's load failure raised, or the refusal to store
  // plaintext beside an encrypted history.
  std::optional<std::string> checkPreviousManifest(const ScanInputs& in, bool encrypted);
  // The catalog's load failure raised, damaged indexes repaired where they
  // can be; what the run reports about them (settled once its files are in).
  DamagedIndexReview reviewCatalog(const ScanInputs& in, ChunkResolver& catalog, const PackKeyTag& tag,
                            AesGcmEncryptor* reader);
  // The pool of worker threads, for runs that ask for one; null when it
  // could not be started (the lanes then work alone).
  std::unique_ptr<BackupFileWorkerPool> spawnWorkerPool(const std::optional<SecretBytes>& dataKey, int lanes);
  // Every file read, chunked and written to the pack; raises
  // BackupCancelledException when the run was cancelled.
  void dispatchFiles(BackupFileDispatch& dispatch, BackupFileWorkerPool* pool, bool lanesAlone, int lanes,
                     const std::optional<SecretBytes>& dataKey, AesGcmEncryptor* encryptor);
  RunnerResult endWhenNothingRead(const BackupFileDispatch& dispatch, const std::string& rootProblems);
  // Files of the previous run that this run did not see, and folders
  // skipped: their reports. Frees the previous manifest's index.
  std::vector<FileReport> reportsOfUnseenFiles(ScanInputs& in);
  // The pack and its index stored, then the manifest: its key.
  std::string storePackAndManifest(ManifestDraft& draft, std::optional<ChunkResolver>& catalogHolder,
                                   const PackKeyTag& tag, const std::optional<SecretBytes>& dataKey,
                                   const BackupFileDispatch& dispatch, const ScanInputs& in);
  // The run's message: damaged indexes, unreadable roots, failed and
  // skipped files, skipped folders; nullopt when there is nothing to say.
  std::optional<std::string> endNotes(const ScanInputs& in, const std::string& rootProblems,
                                      const std::string& damagedIndexWarning, const BackupFileDispatch& dispatch);
  RunnerResult endResult(bool success, std::vector<FileReport> files, std::optional<std::string> message,
                         std::int64_t filesProcessed = 0, std::int64_t bytesUploaded = 0,
                         std::string manifestKey = "");
  void progress(RunnerProgress p) {
    if (onProgress_) onProgress_(p);
  }
  PackWriterIsolateOptions packWriterOptions(const std::string& packKey);
  // Whether the bytes written into the pack are at the destination already:
  // the pack is built in place there and the destination takes it without
  // a limit (with one, the move is paced as an upload would be).
  bool bodiesStoredAsWritten() const;
  void reportPackStored(const BackupFileDispatch& dispatch, std::int64_t stored, std::int64_t size,
                        std::int64_t totalFiles, std::int64_t totalBytes);
  void recordManifestRefs(const std::string& manifestKey, const std::optional<SecretBytes>& dataKey,
                          std::vector<Sha256Digest>&& ids);
  void startManifest(ManifestDraft& draft, const std::optional<SecretBytes>& dataKey,
                     const BackupFileDispatch& dispatch);
  std::string writeManifest(ManifestDraft& draft, const std::optional<SecretBytes>& dataKey,
                            const BackupFileDispatch& dispatch, std::int64_t totalFiles, std::int64_t totalBytes);

  const BackupSet& set_;
  const std::string& userId_;
  const std::vector<std::string>& excludePatterns_;
  std::shared_ptr<BackupBackend> backendPtr_;
  BackupBackend& backend_;
  // A damaged index of the set could not be rebuilt whole (reviewCatalog).
  bool indexLeftDamaged_ = false;
  const RealBackupRunnerOptions& options_;
  const RealBackupRunner::ProgressCallback& onProgress_;
  int parallelism_;
  std::optional<CancellationToken> cancelToken_;
  EncryptionKeyService& keys_;
  std::chrono::system_clock::time_point startWall_;
  SteadyClock::time_point start_;
  std::int64_t runStartMs_;
  RunLogger log_;
  // The number that names the run's pack, index and manifest: its start,
  // moved forward past names other runs of the set have taken (two runs
  // that start in the same millisecond never write over each other).
  RunNumber runId_;
  std::unique_ptr<PackWriterIsolate> packWriter_;
  bool packInPlace_ = false;  // the pack is built at its final place on the destination
  // The tag of the other key of an open rotation: packs marked with it are
  // deduplicated against too.
  std::optional<PackKeyTag> rotationOtherTag_;
  // How the key files name the run's data key (requireRunKeyInUse).
  std::optional<Bytes> wrappedDataKey_;
};

// What the scan phase leaves to the rest of the run. The store lock is held
// until the run returns, so that no chunk cleanup of this set deletes a pack
// the run deduplicates against.
struct BackupRun::ScanInputs {
  PreviousManifest previous;
  PreviousManifestLog previousLog;
  std::exception_ptr previousFailure;
  std::unique_ptr<StoreLock> storeLock;
  int abortedUploads = 0;
  std::exception_ptr catalogFailure;
  IncludeRootScan scan;
};

// The manifest's file, prepared on a thread of its own while the pack is
// stored and written once it is (its completion time is taken then, so a
// restore point's time is after its pack and index are stored); joined (and
// its file removed unless the destination moved it) on every way out.
struct BackupRun::ManifestDraft {
  std::thread writer;  // writes the file
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::vector<Sha256Digest> ids;  // the entries' chunk references, kept for the cache
  std::exception_ptr failure;     // raised where the manifest is stored
  std::optional<std::string> fileFailure;  // the file could not be written: why
  RunCompleteness run;                     // written into its head
  std::int64_t runNumber = 0;              // written into its head; set before release()

  ManifestDraft() = default;
  ManifestDraft(const ManifestDraft&) = delete;
  ManifestDraft& operator=(const ManifestDraft&) = delete;
  ~ManifestDraft() {
    release(false);
    join();
    if (!file.empty()) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }
  void join() {
    if (writer.joinable()) writer.join();
  }
  // Lets the writer go on (the pack and its index are stored) or end without
  // writing (the run ends without a manifest). The first call decides.
  void release(bool write) {
    {
      std::lock_guard lock(mu);
      if (!go) go = write;
    }
    released.notify_all();
  }
  // The writer's wait for release(); true: write the file.
  bool awaitRelease() {
    std::unique_lock lock(mu);
    released.wait(lock, [this] { return go.has_value(); });
    return *go;
  }

 private:
  std::mutex mu;
  std::condition_variable released;
  std::optional<bool> go;
};

PackWriterIsolateOptions BackupRun::packWriterOptions(const std::string& packKey) {
  if (!options_.packFile) return options_.packWriter;
  PackWriterIsolateOptions chosen = options_.packWriter;
  if (chosen.writer.packFile.empty()) {
    if (std::optional<std::filesystem::path> staged = backend_.stagingPathFor(packKey)) {
      chosen.writer.packFile = *staged;
      packInPlace_ = true;
    }
  }
  return withRunPackFile(std::move(chosen), backend_, packKey, runStartMs_);
}

bool BackupRun::bodiesStoredAsWritten() const {
  const std::shared_ptr<RateLimiter>& limiter = backend_.uploadLimiter();
  return packInPlace_ && !(limiter && limiter->rate() > 0);
}

void BackupRun::reportPackStored(const BackupFileDispatch& dispatch, std::int64_t stored, std::int64_t size,
                                 std::int64_t totalFiles, std::int64_t totalBytes) {
  // The files whose chunks travel in the pack count in the share of it the
  // destination holds; the files it held before count in full.
  const double share = size < 1 ? 1.0 : std::clamp(static_cast<double>(stored) / static_cast<double>(size), 0.0, 1.0);
  const std::int64_t storedBytes =
      dispatch.dedupBytes() + std::llround(static_cast<double>(dispatch.packedBytes()) * share);
  const std::int64_t uploaded = std::llround(static_cast<double>(dispatch.bytesUploaded()) * share);
  const std::int64_t elapsedMs = millisecondsSince(start_);
  const std::int64_t speed =
      elapsedMs < 1 ? 0 : std::llround(static_cast<double>(uploaded) * 1000.0 / static_cast<double>(elapsedMs));
  progress(RunnerProgress{.phase = "uploading",
                          .filesProcessed = dispatch.filesProcessed(),
                          .totalFiles = totalFiles,
                          .bytesProcessed = storedBytes,
                          .totalBytes = totalBytes,
                          .bytesUploaded = uploaded,
                          .elapsedMs = elapsedMs,
                          .speed = speed,
                          .etaMs = speed < 1 ? 0 : (totalBytes - storedBytes) * 1000 / speed,
                          .currentFile = std::string("Uploading backup data…")});
}

RunnerResult BackupRun::endResult(bool success, std::vector<FileReport> files, std::optional<std::string> message,
                                  std::int64_t filesProcessed, std::int64_t bytesUploaded, std::string manifestKey) {
  return RunnerResult{.success = success,
                      .filesProcessed = filesProcessed,
                      .bytesUploaded = bytesUploaded,
                      .manifestKey = std::move(manifestKey),
                      .startedAt = IsoTime::local(startWall_),
                      .completedAt = IsoTime::localNow(),
                      .files = std::move(files),
                      .errorMessage = std::move(message),
                      .logPath = log_.path()};
}

RunnerResult BackupRun::run() {
  std::optional<RunnerResult> result;
  std::exception_ptr failure;
  try {
    result = steps();
  } catch (const BackupCancelledException&) {
    log_.info("run cancelled by user");
    result = endResult(false, {}, "cancelled by user");
  } catch (const std::exception& e) {
    if (isCancelled(cancelToken_)) {
      // A cancelled upload ends as a failed store ("Failed to upload pack
      // ..."): the run was stopped, it did not fail.
      log_.info(std::string("run cancelled by user: ") + e.what());
      result = endResult(false, {}, "cancelled by user");
    } else {
      log_.error(std::string("run aborted: ") + e.what());
      failure = std::current_exception();
    }
  }
  if (packWriter_) {
    try {
      packWriter_->shutdown();
    } catch (const std::exception& e) {
      log_.error(std::string("pack writer shutdown failed: ") + e.what());
    }
  }
  log_.close();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

RunnerResult BackupRun::steps() {
  log_.phase("start", {{"set_name", set_.name()},
                       {"destination", set_.destinationId()},
                       {"include_count", static_cast<std::int64_t>(set_.includePaths().size())}});

  BackupRunKey runKey = takeBackupRunKey(keys_, log_);
  if (runKey.refusal) return endResult(false, {}, std::move(runKey.refusal));
  const std::optional<SecretBytes> dataKey = std::move(runKey.dataKey);
  wrappedDataKey_ = std::move(runKey.wrappedDataKey);
  std::unique_ptr<AesGcmEncryptor> runEncryptor = dataKey ? createAesGcmEncryptor(dataKey->span()) : nullptr;

  progress(RunnerProgress{.phase = "scanning",
                          .elapsedMs = millisecondsSince(start_),
                          .currentFile = std::string("Scanning files...")});
  // Released once the pack is stored: the run's end (the manifest, the
  // reports) is its peak of memory, and needs no catalog.
  std::optional<ChunkResolver> catalogHolder(std::in_place, backendPtr_, set_.id(), userId_);
  ChunkResolver& catalog = *catalogHolder;
  const Bytes keyCopy = dataKey ? dataKey->copy() : Bytes();
  const PackKeyTag tag = PackKeyTag::forRun(dataKey ? &keyCopy : nullptr);
  // While a key rotation is open, a set it has not moved yet lies under the
  // previous key: its newest point is read, and its packs deduplicated
  // against, under that key too (the rotation moves them before it forgets
  // that key; an abort keeps it). Without this every such run would store
  // its whole source again.
  std::unique_ptr<AesGcmEncryptor> previousKey;
  if (dataKey) {
    if (std::shared_ptr<AesGcmEncryptor> fallback = planDecryptWithActiveKey(keys_).fallback) {
      SecretBytes bytes(fallback->keyBytes());
      previousKey = createAesGcmEncryptor(bytes.span());
      rotationOtherTag_ = PackKeyTag::forDataKey(bytes.span());
    }
  }
  ScanInputs in;
  scanBesideLoads(in, catalog, tag, runEncryptor.get(), previousKey.get());
  previousKey.reset();
  const std::string storeNote = leaveStoreOutOfScan(in.scan);
  const std::string rootProblems = joinTexts(in.scan.rootProblems, "; ");
  if (in.scan.files.empty()) return endWithoutFiles(in.scan, rootProblems);

  if (std::optional<std::string> refusal = checkPreviousManifest(in, dataKey.has_value())) {
    return endResult(false, {}, std::move(refusal));
  }
  // The point this run would chain on is under a key this machine no
  // longer holds: every file is new to it, so the run stores them all again,
  // and says so rather than calling that a plain success.
  const std::optional<std::string> earlierKey =
      earlierKeyWarning(in.previous.keyNames, keys_, set_.name(), backend_, log_);
  // Reading an encrypted manifest may have grown the encryptor's buffers to
  // its size; a fresh one keeps them small for the rest of the run.
  if (runEncryptor) runEncryptor = createAesGcmEncryptor(dataKey->span());
  DamagedIndexReview damagedIndexes = reviewCatalog(in, catalog, tag, runEncryptor.get());

  // The previous manifest's reading buffers, the scan's batches and the
  // catalog's load are freed on the threads that used them; their pages go
  // back before the files' work begins instead of staying under the peak.
  returnFreedMemory();
  packWriter_ = PackWriterIsolate::spawn(packWriterOptions(catalog.packKeyFor(runStartMs_)));

  const std::int64_t fileCount = static_cast<std::int64_t>(in.scan.files.size());
  const int lanes = static_cast<int>(std::clamp<std::int64_t>(parallelism_, 1, fileCount));
  log_.info("parallel_file_dispatch parallelism=" + std::to_string(lanes) + " files=" + std::to_string(fileCount));
  // By default each lane does its files' work itself (lanesAlone); the pool
  // of worker threads is there for runs that ask for it.
  const bool lanesAlone = !options_.workerPool && !options_.disableWorkerPool;
  std::unique_ptr<BackupFileWorkerPool> pool;
  if (!lanesAlone) pool = spawnWorkerPool(dataKey, lanes);
  BackupFileDispatch dispatch(BackupFileDispatchContext{.files = &in.scan.files,
                                                        .previous = &in.previous.index,
                                                        .catalog = &catalog,
                                                        .packWriter = packWriter_.get(),
                                                        .log = &log_,
                                                        .cancelToken = cancelToken_,
                                                        .onProgress = onProgress_,
                                                        .runStart = start_,
                                                        .totalBytes = in.scan.totalBytes,
                                                        .bodiesStoredAsWritten = bodiesStoredAsWritten()});
  dispatchFiles(dispatch, pool.get(), lanesAlone, lanes, dataKey, runEncryptor.get());
  if (dispatch.filesProcessed() == 0) return endWhenNothingRead(dispatch, rootProblems);
  // A point that missed only what this run stored again from the source
  // restores again: the warning counts only points that still miss data.
  const std::string damagedIndexWarning = [&] {
    if (damagedIndexes.indexes.empty()) return std::string();
    std::unordered_set<std::string> stored;
    for (const FinishedFile& f : dispatch.finished()) {
      if (f.status != FileStatus::failed) stored.insert(toHex(ByteSpan(f.hash.data(), f.hash.size())));
    }
    damagedIndexes.settle([&stored](const std::string& id) { return stored.count(id) != 0; });
    return damagedIndexes.warning();
  }();

  // Names other runs of the set took (listed once; exclusive creation
  // settles races with runs that write meanwhile).
  runId_.chooseFree(backend_, catalog.packsPrefix(), manifestsPrefixFor(userId_, set_.id()));
  // Every chunk is decided: storing the pack needs the catalog's names only.
  catalog.releaseLoaded();
  std::vector<FileReport> laterReports = reportsOfUnseenFiles(in);

  ManifestDraft draft;
  const std::string manifestKey = storePackAndManifest(draft, catalogHolder, tag, dataKey, dispatch, in);
  // The scan list is spent: the reports take its paths instead of copies.
  std::vector<FileReport> reports = dispatch.takeReports(in.scan.files, std::move(laterReports));
  log_.phase("done", {{"files_processed", dispatch.filesProcessed()}, {"bytes_uploaded", dispatch.bytesUploaded()}});
  std::vector<std::string> warnings;
  if (earlierKey) warnings.push_back(*earlierKey);
  for (const std::string* w : {&damagedIndexWarning, &storeNote}) {
    if (!w->empty()) warnings.push_back(*w);
  }
  RunnerResult result = endResult(in.scan.rootProblems.empty() && !indexLeftDamaged_, std::move(reports),
                                  endNotes(in, rootProblems, joinTexts(warnings, " "), dispatch),
                                  dispatch.filesProcessed(), dispatch.bytesUploaded(), manifestKey);
  // A run that left something out (a file or folder skipped, a file that
  // failed) stored its point but is no plain success: it ends as a warning
  // wherever it is recorded, as a run over an earlier key's points does.
  result.warning = earlierKey.has_value() || !dispatch.skippedNames().empty() || !in.scan.skippedFolders.empty() ||
                   !dispatch.failures().empty();
  return result;
}

void BackupRun::scanBesideLoads(ScanInputs& in, ChunkResolver& catalog, const PackKeyTag& tag,
                                AesGcmEncryptor* reader, AesGcmEncryptor* previousKey) {
  // The newest manifest is read and indexed beside the scan (on a large set
  // each takes seconds); its log lines are written after the scan's, where
  // a load after the scan would write them. A run without files drops it.
  std::thread previousLoader([&] {
    try {
      in.previous = loadPreviousManifest(backend_, manifestsPrefixFor(userId_, set_.id()), reader, in.previousLog);
      if (previousKey && in.previous.encrypted && in.previousLog.failed()) {
        // Not moved to the new key yet: read under the previous one.
        PreviousManifestLog again;
        PreviousManifest underPrevious =
            loadPreviousManifest(backend_, manifestsPrefixFor(userId_, set_.id()), previousKey, again);
        if (!again.failed()) {
          in.previous = std::move(underPrevious);
          in.previousLog = std::move(again);
        }
      }
    } catch (...) {
      in.previousFailure = std::current_exception();
    }
  });
  struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit() {
      if (thread.joinable()) thread.join();
    }
  } joinLoader{previousLoader};
  // Beside them too: the store lock, held until the manifest is written so
  // that no chunk cleanup of this set (in any process, on any machine)
  // deletes a pack this run deduplicates against (it waits while a cleanup
  // of the set is sweeping), and, once it is held, the catalog of the packs.
  // Progress calls from the scan and the lock's wait go one at a time.
  std::mutex progressMu;
  const RealBackupRunner::ProgressCallback serialProgress = [&](const RunnerProgress& p) {
    std::lock_guard lock(progressMu);
    if (onProgress_) onProgress_(p);
  };
  std::thread catalogLoader([&] {
    try {
      in.storeLock = holdStoreForBackupRun(backend_, userId_, set_.id(), std::to_string(runStartMs_), cancelToken_,
                                           log_, [&](const std::string& message) {
                                             serialProgress(RunnerProgress{.phase = "waiting",
                                                                           .elapsedMs = millisecondsSince(start_),
                                                                           .currentFile = message});
                                           });
      // The key taken at the start is still one the key files name (a
      // rotation may have ended while the run scanned or waited).
      requireRunKeyInUse(keys_, wrappedDataKey_, log_);
      // Uploads of this set that a run which died left unfinished (S3 keeps
      // their parts, unlisted, until aborted); a day leaves any live one alone.
      in.abortedUploads = backend_.abortUnfinishedUploads("users/" + userId_ + "/sets/" + set_.id() + "/",
                                                          std::chrono::system_clock::now() - std::chrono::hours(24));
      catalog.loadCatalogForBackup(tag, rotationOtherTag_);
    } catch (...) {
      in.catalogFailure = std::current_exception();
    }
  });
  JoinOnExit joinCatalog{catalogLoader};
  in.scan = scanIncludeRoots(set_.includePaths(), excludePatterns_, log_, serialProgress, options_.scan, start_);
  previousLoader.join();
  catalogLoader.join();
}

std::string BackupRun::leaveStoreOutOfScan(IncludeRootScan& scan) {
  // Only a folder destination can lie inside a source (a set made before
  // sets were refused such a destination): its packs, indexes and manifests
  // would be backed up by every run, each carrying all the earlier ones.
  const std::string identity = backend_.identity();
  constexpr std::string_view kFolder = "folder:";
  if (identity.rfind(kFolder, 0) != 0) return "";
  const std::filesystem::path store(identity.substr(kFolder.size()));
  std::string note;
  for (const std::string& root : set_.includePaths()) {
    if (!pathIsWithin(store, root)) continue;
    std::error_code ec;
    const std::filesystem::path below =
        std::filesystem::weakly_canonical(store, ec).lexically_relative(std::filesystem::weakly_canonical(root, ec));
    const std::string prefix = (std::filesystem::path(root) / below).lexically_normal().string();
    const std::string folderPrefix = prefix.ends_with('/') ? prefix : prefix + "/";
    std::int64_t left = 0;
    std::erase_if(scan.files, [&](const ScannedFile& f) {
      if (f.path != prefix && f.path.rfind(folderPrefix, 0) != 0) return false;
      scan.totalBytes -= f.size;
      ++left;
      return true;
    });
    note = "The destination folder " + store.string() + " is inside the source " + root + "; it was left out of " +
           "this backup (" + std::to_string(left) + " files). Move the destination out of the source.";
    log_.error("store inside source: " + note);
    break;
  }
  return note;
}

RunnerResult BackupRun::endWithoutFiles(const IncludeRootScan& scan, const std::string& rootProblems) {
  if (!scan.rootProblems.empty()) {
    log_.phase("done", {{"reason", "include_roots_unreadable"}});
    return endResult(false, {}, rootProblems);
  }
  // Nothing found, but a folder could not be read: what it holds is not
  // backed up, which is no success.
  if (!scan.skippedFolders.empty()) {
    log_.phase("done", {{"reason", "folders_unreadable"}});
    return endResult(false, {},
                     "No file could be read; no backup was written. " + unreadFoldersText(scan.skippedFolders, ""));
  }
  log_.phase("done", {{"reason", "no_files"}});
  return endResult(true, {}, std::string("No files to backup"));
}

std::optional<std::string> BackupRun::checkPreviousManifest(const ScanInputs& in, bool encrypted) {
  in.previousLog.writeTo(log_);
  if (in.previousFailure) std::rethrow_exception(in.previousFailure);
  return plaintextRefusal(encrypted, in.previous.encrypted, in.previous.key, backend_, userId_, set_.id(),
                          backend_.name(), log_);
}

namespace {

// Whether the newest restore point names content (of a file not empty)
// that the run's catalog lacks and no restore recorded as damaged.
bool namesContentNotIndexed(const PreviousManifestIndex& previous, const ChunkResolver& catalog) {
  for (const PreviousFile& file : previous.files()) {
    if (file.size == 0 || !file.hash || catalog.contains(*file.hash)) continue;
    if (catalog.recordedDamagedCopies(*file.hash).empty()) return true;
  }
  return false;
}

}  // namespace

DamagedIndexReview BackupRun::reviewCatalog(const ScanInputs& in, ChunkResolver& catalog, const PackKeyTag& tag,
                                     AesGcmEncryptor* reader) {
  if (in.catalogFailure) std::rethrow_exception(in.catalogFailure);
  if (in.abortedUploads > 0) {
    log_.info("aborted " + std::to_string(in.abortedUploads) + " unfinished upload(s) older than a day");
  }
  log_.info("pack_catalog loaded distinct_chunks=" + std::to_string(catalog.distinctChunkCount()));
  // An index that no longer parses hides its pack's chunks from this run and
  // from every older restore point that needs them: rebuilt where the pack
  // allows it, and reported either way. While a rotation is open, packs and
  // points not yet moved (or already moved) are under its other key; their
  // indexes are reviewed too.
  const RestoreDecryptPlan rotationKeys = planDecryptWithActiveKey(keys_);
  AesGcmEncryptor* otherKey = reader ? rotationKeys.fallback.get() : nullptr;
  const std::vector<std::string> damaged =
      damagedIndexesToReview(backend_, userId_, set_.id(), catalog.damagedIndexes(), otherKey != nullptr);
  // A changed byte inside a record leaves an index in step with its pack:
  // a length past the pack's end, or the newest point's content listed by
  // no index (its id changed), has the packs checked.
  const IndexSuspicions suspicions{.pastPackEnd = catalog.indexesPastPackEnd(),
                                   .contentMissing = namesContentNotIndexed(in.previous.index, catalog)};
  if (damaged.empty() && !suspicions.any()) return {};
  DamagedIndexReview review = repairDamagedIndexes(
      backend_, userId_, set_.id(), damaged, reader, otherKey,
      [&catalog](const std::string& id) { return catalog.contains(id); }, log_, suspicions);
  // An index that could not be rebuilt whole is left as it is; the run
  // still stores its point, but is not a success.
  indexLeftDamaged_ = review.failed();
  if (review.reloadCatalog()) {
    catalog.releaseLoaded();
    catalog.loadCatalogForBackup(tag, rotationOtherTag_);
    log_.info("pack_catalog reloaded distinct_chunks=" + std::to_string(catalog.distinctChunkCount()));
  }
  return review;
}

std::unique_ptr<BackupFileWorkerPool> BackupRun::spawnWorkerPool(const std::optional<SecretBytes>& dataKey,
                                                                 int lanes) {
  try {
    if (options_.disableWorkerPool) throw StateError("worker pool disabled");
    return BackupFileWorkerPool::spawn(dataKey ? std::optional<ByteSpan>(dataKey->span()) : std::nullopt, lanes);
  } catch (const std::exception& e) {
    log_.error(std::string("BackupFileWorkerPool.spawn failed; falling back to inline single-threaded path: ") +
               e.what());
  }
  return nullptr;
}

void BackupRun::dispatchFiles(BackupFileDispatch& dispatch, BackupFileWorkerPool* pool, bool lanesAlone, int lanes,
                              const std::optional<SecretBytes>& dataKey, AesGcmEncryptor* encryptor) {
  try {
    if (lanesAlone) {
      dispatch.runAlone(lanes, dataKey ? std::optional<ByteSpan>(dataKey->span()) : std::nullopt);
    } else {
      dispatch.run(pool, lanes, encryptor);
    }
  } catch (...) {
    if (pool) {
      if (dispatch.cancelled()) pool->cancelAll();
      pool->shutdownAll();
    }
    throw;
  }
  if (pool) {
    if (dispatch.cancelled()) pool->cancelAll();
    pool->shutdownAll();
  }
  if (dispatch.cancelled()) throw BackupCancelledException("Backup cancelled by user");
}

RunnerResult BackupRun::endWhenNothingRead(const BackupFileDispatch& dispatch, const std::string& rootProblems) {
  // Nothing could be read: a manifest listing no files would pass for the
  // newest restore point and make the next run treat every file as new.
  const std::string message = "No file could be read; no backup was written. " +
                              failureSummary(dispatch.failures()) +
                              (rootProblems.empty() ? "" : "; " + rootProblems);
  log_.error("all files failed — no manifest written");
  log_.phase("done", {{"reason", "all_files_failed"}});
  return endResult(false, dispatch.reports(), message);
}

std::vector<FileReport> BackupRun::reportsOfUnseenFiles(ScanInputs& in) {
  // Files of the previous run that this run did not see: deleted, unless
  // they lie below a root or folder that could not be read completely.
  // A folder that could not be read is a failed item of the run, as an
  // unreadable file is: the point lacks whatever it holds.
  std::vector<FileReport> laterReports;
  for (const FolderScanFolderError& folder : in.scan.skippedFolders) {
    laterReports.push_back(FileReport{displayName(folder.relativePath), 0, IsoTime::local(startWall_), std::nullopt,
                                      FileStatus::failed, unreadFolderError(folder)});
  }
  {
    const std::vector<char> seen = seenPreviousFiles(in.scan.files, in.previous.index);
    const std::vector<PreviousFile>& previousFiles = in.previous.index.files();
    for (std::size_t i = 0; i < previousFiles.size(); ++i) {
      if (seen[i]) continue;
      const PreviousFile& prev = previousFiles[i];
      const std::string path(prev.relativePath);
      const FileStatus status = in.scan.isIncomplete(path) ? FileStatus::skipped : FileStatus::deleted;
      laterReports.push_back(FileReport{path, prev.size, IsoTime::local(prev.modifiedAt), std::nullopt, status});
    }
  }
  in.previous.index = PreviousManifestIndex();
  returnFreedMemory();
  return laterReports;
}

std::string BackupRun::storePackAndManifest(ManifestDraft& draft, std::optional<ChunkResolver>& catalogHolder,
                                            const PackKeyTag& tag, const std::optional<SecretBytes>& dataKey,
                                            const BackupFileDispatch& dispatch, const ScanInputs& in) {
  // The manifest's entries are gathered while the pack and its index are
  // stored; its file is written once they are, with that moment as its
  // completion time, and stored after them, so it never names a pack that
  // is not there.
  // What the point lacks is written into it: a failed run's point is known
  // as one by its manifest alone (run_completeness.h).
  // An include folder that could not be read counts as one item, named by
  // its problem; a sub-folder that could not be read as one item too, named
  // by its path.
  draft.run.failedCount = static_cast<std::int64_t>(in.scan.rootProblems.size() + in.scan.skippedFolders.size() +
                                                    dispatch.failures().size());
  draft.run.complete = draft.run.failedCount == 0 && !indexLeftDamaged_;
  for (const std::string& root : in.scan.rootProblems) draft.run.failedItems.push_back(root);
  for (const FolderScanFolderError& folder : in.scan.skippedFolders) {
    if (draft.run.failedItems.size() >= kNamedFailedItems) break;
    draft.run.failedItems.push_back(displayName(folder.relativePath));
  }
  for (const FileFailure& f : dispatch.failures()) {
    if (draft.run.failedItems.size() >= kNamedFailedItems) break;
    draft.run.failedItems.push_back(f.relativePath);
  }
  if (draft.run.failedItems.size() > kNamedFailedItems) draft.run.failedItems.resize(kNamedFailedItems);
  startManifest(draft, dataKey, dispatch);
  // While the pack goes out, the progress follows what the destination took
  // (a few reports a second, and the last when it is stored). A pack sent
  // again under the next free name does not take the count back.
  const bool packCounted = bodiesStoredAsWritten();
  std::mutex packProgressMu;
  std::optional<SteadyClock::time_point> lastPackReport;
  std::int64_t packStoredMost = 0;
  auto onPackStored = [&](std::int64_t stored, std::int64_t size) {
    if (packCounted) return;
    std::lock_guard lock(packProgressMu);
    const SteadyClock::time_point now = SteadyClock::now();
    if (stored < size && lastPackReport && now - *lastPackReport < kPackReportEvery) return;
    lastPackReport = now;
    packStoredMost = std::max(packStoredMost, stored);
    reportPackStored(dispatch, packStoredMost, size, static_cast<std::int64_t>(in.scan.files.size()),
                     in.scan.totalBytes);
  };
  storeRunPack({.writer = *packWriter_,
                .catalog = *catalogHolder,
                .backend = backend_,
                .tag = tag,
                .number = runId_,
                .log = log_,
                .catalogDedup = dispatch.dedupCount(),
                .wording = {.packFailed = " — backup not restorable, aborting before manifest write",
                            .idxTaken = "; the pack was removed and nothing was overwritten",
                            .idxFailed = " — pack uploaded but unindexed; manifest write aborted"},
                .onPackStored = onPackStored,
                .beforeIndex = [&in] { in.storeLock->verifyHeld(); }});
  // The number the manifest records is the one it is stored under (or, when
  // another run takes that name meanwhile, one a little past it).
  runId_.followClockSetBack();
  draft.runNumber = runId_.value();
  draft.release(true);
  // The writer's bodies and spool, and the catalog, are not needed any more.
  packWriter_->shutdown();
  catalogHolder.reset();

  // A lapsed lock means a cleanup may have taken it for dead and deleted a
  // pack this run relies on: no manifest then.
  in.storeLock->verifyHeld();
  std::string manifestKey = writeManifest(draft, dataKey, dispatch, static_cast<std::int64_t>(in.scan.files.size()),
                                          in.scan.totalBytes);
  // A cleanup that removed the lock in between may not have seen it.
  in.storeLock->verifyHeldAfter(manifestKey);
  return manifestKey;
}

std::optional<std::string> BackupRun::endNotes(const ScanInputs& in, const std::string& rootProblems,
                                               const std::string& damagedIndexWarning,
                                               const BackupFileDispatch& dispatch) {
  const IncludeRootScan& scan = in.scan;
  std::vector<std::string> notes;
  if (!damagedIndexWarning.empty()) notes.push_back(damagedIndexWarning);
  if (!scan.rootProblems.empty()) notes.push_back(rootProblems);
  if (!dispatch.failures().empty()) notes.push_back(failureSummary(dispatch.failures()));
  if (!dispatch.skippedNames().empty()) {
    std::vector<std::string> names;
    for (const FileFailure& f : dispatch.skippedNames()) names.push_back(f.relativePath + ": " + f.error);
    notes.push_back(std::to_string(names.size()) + (names.size() == 1 ? " file was" : " files were") +
                    " skipped: " + joinTexts(names, "; "));
  }
  if (!scan.skippedFolders.empty()) {
    const bool one = scan.skippedFolders.size() == 1;
    notes.push_back(unreadFoldersText(scan.skippedFolders,
                                      std::string("; the restore point lacks what ") + (one ? "it holds" : "they hold")));
  }
  if (notes.empty()) return std::nullopt;
  return joinTexts(notes, ". ");
}

void BackupRun::startManifest(ManifestDraft& draft, const std::optional<SecretBytes>& dataKey,
                              const BackupFileDispatch& dispatch) {
  std::optional<KdfParams> kdfParams;
  std::optional<Bytes> wrappedDataKey;
  if (dataKey) {
    kdfParams = keys_.kdfParams();
    if (!kdfParams) {
      draft.failure = std::make_exception_ptr(StateError("manifest encrypt requested without kdf_params"));
      return;
    }
    wrappedDataKey = keys_.masterKeyEnvelope();
  }
  // Built where the destination can move it into place, else in the spool
  // folder; the name of the run may still move on, the folder does not.
  const std::string manifestKey = manifestKeyFor(userId_, set_.id(), runId_.value());
  if (std::optional<std::filesystem::path> staged = backend_.stagingPathFor(manifestKey)) {
    draft.file = *staged;
  } else {
    draft.file = runSpoolFile(options_.packWriter.writer.spoolFolder, "corvane-manifest-", runStartMs_);
  }
  draft.writer = std::thread([this, &draft, &dataKey, &dispatch, kdfParams = std::move(kdfParams),
                              wrappedDataKey = std::move(wrappedDataKey)] {
    try {
      std::vector<FileManifestEntry> entries = dispatch.manifestEntries();
      if (!draft.awaitRelease()) return;
      FileManifestHeader header{.backupSetId = set_.id(),
                                .backupSetName = set_.name(),
                                .userId = userId_,
                                .startedAt = localIsoString(startWall_),
                                .completedAt = localIsoString(std::chrono::system_clock::now()),
                                .includePaths = set_.includePaths(),
                                .destinationId = set_.destinationId(),
                                .destinationPath = set_.destinationPath()};
      header.fileCount = static_cast<std::int64_t>(entries.size());
      header.run = draft.run;
      header.runNumber = draft.runNumber;
      header.totalBytes = 0;
      for (const FileManifestEntry& entry : entries) *header.totalBytes += entry.size;
      // The manifest is written a piece at a time: held whole (text, blob
      // and base64) it would be the run's memory peak.
      try {
        const std::optional<ManifestEnvelopeKey> key =
            dataKey ? std::optional<ManifestEnvelopeKey>(ManifestEnvelopeKey{dataKey->span(), *kdfParams, wrappedDataKey})
                    : std::nullopt;
        ManifestStreamWriter writer(draft.file, header, key);
        writer.addAll(entries, std::max(1u, std::thread::hardware_concurrency()));
        draft.size = writer.finish();
      } catch (const FileSystemError& e) {
        draft.fileFailure = e.what();
        return;
      }
      // The chunk references are all the entries are still needed for: a
      // third of their size, kept instead of them while the manifest is stored.
      draft.ids.reserve(entries.size());
      for (const FileManifestEntry& entry : entries) draft.ids.push_back(entry.hash);
    } catch (...) {
      draft.failure = std::current_exception();
    }
  });
}

std::string BackupRun::writeManifest(ManifestDraft& draft, const std::optional<SecretBytes>& dataKey,
                                     const BackupFileDispatch& dispatch, std::int64_t totalFiles,
                                     std::int64_t totalBytes) {
  std::string manifestKey = manifestKeyFor(userId_, set_.id(), runId_.value());
  log_.phase("manifest", {{"key", manifestKey}, {"files", static_cast<std::int64_t>(dispatch.filesProcessed())}});

  progress(RunnerProgress{.phase = "finalizing",
                          .filesProcessed = dispatch.filesProcessed(),
                          .totalFiles = totalFiles,
                          .bytesProcessed = dispatch.bytesProcessed(),
                          .totalBytes = totalBytes,
                          .bytesUploaded = dispatch.bytesUploaded(),
                          .elapsedMs = millisecondsSince(start_),
                          .speed = 0,
                          .etaMs = 0,
                          .currentFile = std::string("Writing manifest…")});

  draft.join();
  if (draft.failure) std::rethrow_exception(draft.failure);
  if (draft.fileFailure) {
    log_.error("manifest file not written: " + *draft.fileFailure);
    throw StateError("Failed to write manifest at " + manifestKey + ": " + *draft.fileFailure);
  }

  // Created, never written over: a manifest of another run under this name
  // (it started in the same millisecond and stored no pack) moves this one
  // to the next free name; the pack keeps its own.
  const std::filesystem::path& file = draft.file;
  const std::uint64_t size = draft.size;
  manifestKey = storeRunManifest(
      {.number = runId_,
       .log = log_,
       .keyFor = [this](std::int64_t n) { return manifestKeyFor(userId_, set_.id(), n); },
       .create = [&](const std::string& key) { return backend_.createFile(key, file, size); },
       .sizeBytes = static_cast<std::int64_t>(size),
       .threwText = "backend.put threw for manifest: ",
       .readBackFrom = &backend_,
       .written = [&]() -> std::unique_ptr<ByteSource> {
         // A folder destination moves the file into place.
         std::error_code ec;
         if (!std::filesystem::exists(file, ec)) return nullptr;
         return std::make_unique<FileSource>(file, size);
       }});
  // Recorded before the run's reports are made, not beside them: the
  // cache's table and the reports' texts together would set the run's
  // memory peak.
  recordManifestRefs(manifestKey, dataKey, std::move(draft.ids));
  return manifestKey;
}

void BackupRun::recordManifestRefs(const std::string& manifestKey, const std::optional<SecretBytes>& dataKey,
                                   std::vector<Sha256Digest>&& ids) {
  // The chunk cleanup that follows would otherwise fetch, decrypt and parse
  // the manifest just written; its references are exactly the entries' ids.
  // Only destinations that version their objects cheaply are seeded: for
  // the others the cleanup would have to read the manifest to check it anyway.
  try {
    const std::optional<std::string> version = backend_.objectVersion(manifestKey);
    if (!version) return;
    const std::filesystem::path folder =
        options_.refsCacheFolder ? *options_.refsCacheFolder : ManifestRefsCache::defaultFolder();
    const std::filesystem::path file = ManifestRefsCache::fileFor(folder, backend_.identity(), userId_, set_.id());
    ManifestRefsCache cache = ManifestRefsCache::load(file);
    cache.put(manifestKey, *version, dataKey ? manifestKeyCheck(dataKey->span()) : std::string(), std::move(ids));
    cache.save(file);
  } catch (const std::exception& e) {
    log_.info(std::string("manifest references not cached: ") + e.what());
  }
}

}  // namespace

RealBackupRunner::RealBackupRunner(BackupSet backupSet, std::string userId, std::shared_ptr<BackupBackend> backend,
                                   RealBackupRunnerOptions options)
    : backupSet_(std::move(backupSet)),
      userId_(std::move(userId)),
      excludePatterns_(backupSet_.excludePatterns()),
      backend_(std::move(backend)),
      options_(std::move(options)) {
  if (!backend_) throw InvalidArgumentError("backend", "no destination backend given");
}

RunnerResult RealBackupRunner::run(const ProgressCallback& onProgress, int parallelism,
                                   std::optional<CancellationToken> cancelToken) {
  BackupRun run(backupSet_, userId_, excludePatterns_, backend_, options_, onProgress, parallelism,
                std::move(cancelToken));
  return run.run();
}

}  // namespace corvane
