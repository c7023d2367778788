/*
 * Runs one wbadmin backup onto a local staging volume and streams the files it produced into a
 * deduplicating pack in the destination store, then writes a manifest naming their chunks.
 * runImageBackup builds an ImageBackupRun for a single call; its run() drives steps() and then
 * cleans up. The steps go from prechecks through the staging choice, wbadmin and the tree listing
 * to the store lock, the uploads, the pack and last the manifest. That order matters: the catalog
 * is loaded under the lock, and the manifest is written only once the pack is stored. An early
 * refusal comes back as a failed result, while an unexpected error is thrown to the caller after
 * cleanup.
 */
#include "services/wsb/image_backup_run.h"

#include <set>
#include <unordered_set>

#include "services/wsb/image_backup_run_internal.h"

#include "services/housekeeping/backup_run_start.h"
#include "services/keys/restore_decrypt_guard.h"

namespace corvane {

using namespace image_backup;

namespace {

constexpr const char* kWbadminMissingMessage =
    "wbadmin.exe is not available on this machine. Install the \"Windows Server Backup\" feature (Server Manager → "
    "Add Roles and Features) and try again.";
// Chosen in pickStaging only when each volume was passed over as critical or part of the backup
// and the kind images volumes; other cases get a message listing the reasons.
constexpr const char* kAllVolumesIncludedMessage =
    "BMR needs an external staging destination because every local volume is part of the backup. Plug in a USB "
    "drive (or attach a NAS share) with at least the same amount of free space as the source volumes, and re-run.";

// The separator goes in only once something has been written, so {"a", "b"} with "; " gives "a; b"
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += separator;
    out += s;
  }
  return out;
}

}  // namespace

namespace image_backup {

// Turns a cancellation into a failed result, but holds back other errors until cleanup() has run
// and then rethrows them. A refused precheck is an ordinary return from steps(), so it passes
// through the same cleanup.
RunnerResult ImageBackupRun::run() {
  std::optional<RunnerResult> result;
  std::exception_ptr failure;
  try {
    result = steps();
  } catch (const BackupCancelledException&) {
    log_.info("run cancelled by user");
    // Nothing reached the destination: the pack is only stored after the last file.
    result = failureResult("cancelled by user");
    // Files finished before the cancellation are still reported, although no manifest refers to
    // them.
    result->files = std::move(reports_);
  } catch (const std::exception& e) {
    log_.error(std::string("run aborted: ") + e.what());
    // Kept rather than rethrown here, because leaving now would skip cleanup().
    failure = std::current_exception();
  }
  cleanup();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}


// Does the whole backup in order and returns early with a failed result on a refusal. The cheap
// checks come first, so a run that cannot succeed stops before wbadmin writes an image.
RunnerResult ImageBackupRun::steps() {
  PhaseFields start = {{"set_name", set_.name()}, {"destination", set_.destinationId()}, {"computer_name", computer_}};
  start.insert(start.end(), kind_.startFields.begin(), kind_.startFields.end());
  log_.phase("start", start);

  BackupRunKey runKey = takeBackupRunKey(keys_, log_);
  if (runKey.refusal) return failureResult(*runKey.refusal);
  // An empty key means a plaintext run: the manifest reader below is then null and the chunks are
  // streamed without a key.
  const std::optional<SecretBytes> dataKey = std::move(runKey.dataKey);

  report("precheck", "verifying environment");
  if (!wbadminAvailable()) {
    log_.error("precheck failed: wbadmin.exe not available");
    return failureResult(kWbadminMissingMessage);
  }
  if (!elevated()) {
    log_.error("precheck failed: process is not elevated");
    return failureResult(kind_.elevationMessage);
  }
  // The hook is optional; a text returned from it refuses the run and becomes the error message.
  if (kind_.precheck) {
    if (std::optional<std::string> refusal = kind_.precheck(log_)) return failureResult(*refusal);
  }
  {
    // A plaintext run must not add to a set whose backups are encrypted.
    std::unique_ptr<AesGcmEncryptor> reader = dataKey ? createAesGcmEncryptor(dataKey->span()) : nullptr;
    // Looked up before any staging is made, so a run refused over encryption has cost no wbadmin
    // time or disk space.
    PreviousManifest previous = loadPreviousManifest(*backend_, manifestsPrefixFor(userId_, set_.id()), reader.get(), log_);
    if (std::optional<std::string> refusal =
            plaintextRefusal(dataKey.has_value(), previous.encrypted, previous.key, *backend_, userId_, set_.id(),
                             backend_->name(), log_)) {
      return failureResult(*refusal);
    }
    // Points under a key this machine no longer holds: this run's packs
    // share nothing with theirs, and it says so at its end.
    earlierKeyWarning_ = earlierKeyWarning(previous.keyNames, keys_, set_.name(), *backend_, log_);
  }
  // Filled in by pickStaging only when it returns no drive.
  std::string refusal;
  const std::optional<std::string> drive = pickStaging(refusal);
  if (!drive) return failureResult(refusal);
  log_.info("staging_drive selected=" + *drive);
  try {
    // The folder name is the sanitized set id, a dash and the start time in milliseconds, such as
    // "myset-1700000000000". pickStaging looks for dead runs' folders by the same id and dash, so
    // the two must change together.
    staging_ = PrivateStaging::create(hostFs_.map(*drive + "\\"), *drive + "\\", {"Corvane", kind_.type},
                                      sanitizeForFilename(set_.id()) + "-" + std::to_string(epochMillis(std::chrono::system_clock::now())));
  } catch (const StateError& e) {
    log_.error("precheck failed: " + e.message());
    return failureResult(e.message());
  }
  log_.info("staging_path created=" + staging_->displayPath());
  try {
    markStagingWriter(staging_->path());
  } catch (const std::exception& e) {
    // Only a run that dies needs the mark; this one still removes its folder.
    log_.error(std::string("staging folder not marked as this run's: ") + e.what());
  }

  report("wbadmin", "wbadmin start " + kind_.wbadminVerb);
  // On return the image tree has already been moved from the drive's root into the staging folder,
  // which is where enumerateTree looks for it.
  const std::string versionId = runWbadmin(*drive);

  report("enumerate", "scanning WindowsImageBackup tree");
  const std::vector<ProducedFile> files = enumerateTree();
  std::int64_t total = 0;
  // This sum is the total against which upload progress and remaining time are worked out.
  for (const ProducedFile& f : files) total += f.sizeBytes;
  log_.info("enumerated_files count=" + std::to_string(files.size()) + " total_bytes=" + std::to_string(total));

  // Held from before the catalog load until the manifest is written, so no
  // chunk cleanup of the set deletes a pack this run deduplicates against.
  storeLock_ = holdStoreForBackupRun(
      *backend_, userId_, set_.id(), std::to_string(runStartMs_), token_, log_,
      [this](const std::string& message) { report("waiting", message); }, options_.storeLock);
  // The key was taken before wbadmin ran and before the wait for the lock, and both can last long.
  // It is checked once more here, before anything is packed under it.
  requireRunKeyInUse(keys_, runKey.wrappedDataKey, log_);
  ChunkResolver catalog(backend_, set_.id(), userId_);
  // Stays empty for a plaintext run. It is handed to streamFile for each file, so it has to live
  // until the upload loop ends.
  const std::optional<Bytes> keyCopy = dataKey ? std::optional<Bytes>(dataKey->copy()) : std::nullopt;
  const PackKeyTag tag = PackKeyTag::forRun(keyCopy ? &*keyCopy : nullptr);
  catalog.loadCatalogForBackup(tag);
  log_.info("pack_catalog loaded distinct_chunks=" + std::to_string(catalog.distinctChunkCount()));
  // An index that no longer parses hides its pack from this run and from the
  // older restore points: rebuilt where the pack allows it, reported always.
  DamagedIndexReview damagedIndexes;
  // Carried to the end, where it marks the manifest incomplete and the result unsuccessful even if
  // each file was stored.
  bool indexLeftDamaged = false;
  // While a rotation is open, packs and points not yet moved (or already
  // moved) are under its other key; their indexes are reviewed too.
  const RestoreDecryptPlan rotationKeys = planDecryptWithActiveKey(keys_);
  // The last argument is true only for an encrypted run while the key plan has a fallback key,
  // that is, during an open rotation.
  const std::vector<std::string> damaged = damagedIndexesToReview(
      *backend_, userId_, set_.id(), catalog.damagedIndexes(), dataKey.has_value() && rotationKeys.fallback != nullptr);
  if (!damaged.empty()) {
    std::unique_ptr<AesGcmEncryptor> reader = dataKey ? createAesGcmEncryptor(dataKey->span()) : nullptr;
    damagedIndexes = repairDamagedIndexes(
        *backend_, userId_, set_.id(), damaged, reader.get(), reader ? rotationKeys.fallback.get() : nullptr,
        [&catalog](const std::string& id) { return catalog.contains(id); }, log_);
    indexLeftDamaged = damagedIndexes.failed();
    // Repairs can change which chunks are known. The loaded catalog is dropped and read again
    // under the same tag, so deduplication below works from the current indexes.
    if (damagedIndexes.reloadCatalog()) {
      catalog.releaseLoaded();
      catalog.loadCatalogForBackup(tag);
    }
  }
  // The run id has to be settled before the pack writer starts, because the pack's key is asked
  // for by that id.
  runId_.chooseFree(*backend_, catalog.packsPrefix(), manifestsPrefixFor(userId_, set_.id()));
  packWriter_ = PackWriterIsolate::spawn(packWriterOptions(catalog.packKeyFor(runId_.value())));

  const auto count = static_cast<std::int64_t>(files.size());
  OrderedJson entries = OrderedJson::array();
  std::int64_t bytesDone = 0;
  // The chunks of this run's point: an older point that missed only these
  // (hidden by a damaged index) restores again through this run's pack.
  std::unordered_set<std::string> storedChunks;
  // Streams the files one after another, so the byte counters of finished files serve as the
  // starting offsets of the next one.
  for (std::int64_t i = 0; i < count; ++i) {
    const ProducedFile& file = files[static_cast<std::size_t>(i)];
    // Checked outside the try block, so that a cancellation noticed here ends the run instead of
    // being recorded as a failed file.
    token_.throwIfCancelled();
    // Progress counts finished files from zero while the log counts from one: the first of 3 files
    // is reported as 0 of 3 and logged as 1 of 3.
    report("uploading", file.relativePath, i, count, bytesDone, total, uploaded_);
    log_.phase("file", {{"relative_path", file.relativePath}, {"index", i + 1}, {"of", count}, {"size_bytes", file.sizeBytes}});
    try {
      const StreamingBackupResult r = streamFile(file, i, count, bytesDone, uploaded_, total, catalog, keyCopy);
      storedChunks.insert(r.chunkHashes.begin(), r.chunkHashes.end());
      // Only a file that streamed to its end gets a manifest entry; one that throws leaves just a
      // failed report.
      entries.push_back(OrderedJson{{"relative_path", file.relativePath},
                                    {"size_bytes", file.sizeBytes},
                                    {"chunk_hashes", r.chunkHashes},
                                    {"chunk_count", r.chunkCount}});
      log_.info("file_done path=" + file.relativePath + " chunks=" + std::to_string(r.chunkCount) +
                " new=" + std::to_string(r.newChunkCount) + " deduped=" + std::to_string(r.dedupedChunkCount) +
                " uploaded_bytes=" + std::to_string(r.uploadedBytes));
      // The report carries the first chunk's hash, or none if the file produced no chunks. One new
      // chunk is enough for "modified"; a file whose chunks were all known counts as "unchanged".
      reports_.push_back(FileReport{file.relativePath, file.sizeBytes, IsoTime::localNow(),
                                    r.chunkHashes.empty() ? std::nullopt : std::optional<std::string>(r.chunkHashes[0]),
                                    r.newChunkCount > 0 ? FileStatus::modified : FileStatus::unchanged});
      bytesDone += file.sizeBytes;
      uploaded_ += r.uploadedBytes;
    } catch (const std::exception& e) {
      // One bad file does not stop the run: the others are still stored, and the result is marked
      // unsuccessful at the end. bytesDone is not raised for it, so the final progress can stay
      // below the total.
      log_.error("file failed: " + file.relativePath + ": " + e.what());
      reports_.push_back(FileReport{file.relativePath, file.sizeBytes, IsoTime::localNow(), std::nullopt, FileStatus::failed});
    }
  }

  // What reached the destination: the pack and its index (the chunks'
  // stored bytes are inside the pack, so they are not counted twice).
  const std::int64_t bytesUploaded = storePack(catalog, tag);
  // Nothing after this point may rest on a lost lock: without it a chunk cleanup could delete
  // packs that the manifest is about to name.
  storeLock_->verifyHeld();
  // Completeness comes from the file reports and is then narrowed by index damage, so a run with
  // no failed file can still be marked incomplete.
  RunCompleteness run = runCompletenessOf(reports_);
  run.complete = run.complete && !indexLeftDamaged;
  // Written after storePack, so a run that ends in between leaves no restore point naming chunks
  // that were not stored.
  const std::string manifestKey = writeManifest(entries, versionId, dataKey, run);
  // Checks the lock a second time, now with the manifest's key, to cover the time the write itself
  // took.
  storeLock_->verifyHeldAfter(manifestKey);
  storeLock_->release();
  log_.phase("done", {{"files_processed", count}, {"bytes_uploaded", bytesUploaded}});
  report("complete", "", count, count, bytesDone, total, bytesUploaded);

  std::optional<std::string> damagedIndexWarning;
  if (!damagedIndexes.indexes.empty()) {
    // Must wait until the upload loop has filled storedChunks, since it decides by them which
    // older points this run's pack makes whole again.
    damagedIndexes.settle([&storedChunks](const std::string& id) { return storedChunks.count(id) != 0; });
    damagedIndexWarning = damagedIndexes.warning();
  }
  const bool failed = std::any_of(reports_.begin(), reports_.end(),
                                  [](const FileReport& r) { return r.status == FileStatus::failed; });
  // The message may be set on a successful run too, as it carries warnings. The earlier-key
  // warning comes first, with the index warning after a space.
  std::optional<std::string> message = damagedIndexWarning;
  if (earlierKeyWarning_) message = *earlierKeyWarning_ + (message ? " " + *message : std::string());
  // filesProcessed is the number of files listed, failed ones included: with 3 files and 1 failure
  // it is 3 and success is false.
  return RunnerResult{.success = !failed && !indexLeftDamaged,
                      .filesProcessed = count,
                      .bytesUploaded = bytesUploaded,
                      .manifestKey = manifestKey,
                      .startedAt = IsoTime::local(startWall_),
                      .completedAt = IsoTime::localNow(),
                      .files = std::move(reports_),
                      .errorMessage = message,
                      .logPath = log_.path(),
                      .warning = earlierKeyWarning_.has_value()};
}

// Looks for the known path first and asks the "where" tool only if nothing is there. An error
// during either test counts as not available, so the run is refused rather than aborted.
bool ImageBackupRun::wbadminAvailable() {
  try {
    if (hostFs_.exists(windows_tools::kWbadmin)) return true;
    ProcessRequest request;
    request.program = windows_tools::kWhere;
    request.args = {"wbadmin"};
    const auto t0 = SteadyClock::now();
    const ProcessResult r = runner_.run(request);
    // The exit code is logged only if the process started; otherwise the start error takes the
    // place of its error output.
    log_.cmd(windows_tools::kWhere, request.args,
             {.exitCode = r.started() ? std::optional<std::int64_t>(r.exitCode) : std::nullopt,
              .durationMs = millisecondsSince(t0),
              .stdoutSnippet = r.out,
              .stderrText = r.startError.value_or(r.err)});
    return r.succeeded();
  } catch (const std::exception& e) {
    log_.error(std::string("wbadmin availability check threw: ") + e.what());
    return false;
  }
}

bool ImageBackupRun::elevated() {
  if (options_.isElevated) return options_.isElevated();
  // The administrator test of the Hyper-V detection (PowerShell's role test
  // of the current identity); its diagnostics go to standard output.
  return HypervDetectionService(runner_, std::cout).isElevated();
}

// Clears what dead runs of this set left behind, then describes each volume as a candidate and
// lets pickStagingDrive choose. Returns no drive, with the refusal filled in, if none qualifies.
std::optional<std::string> ImageBackupRun::pickStaging(std::string& refusal) {
  std::vector<BmrVolume> volumes = BmrDetectionService::enumerateStagingVolumes(runner_);
  // Staging folders of this set's runs that died (killed, or the machine
  // went down) hold whole images: they go before the room is judged.
  int removed = 0;
  std::set<std::string> unprovenTrees;  // drives whose tree a dead run marked but does not prove its own
  for (const BmrVolume& v : volumes) {
    const std::string d = normalizeDrive(v.drive);
    if (d.empty()) continue;
    try {
      // The root tree goes first: its mark lies in the dead run's folder.
      const DeadRunTree tree = removeDeadRunRootTree(hostFs_.map(d + "\\"), d + "\\", log_);
      removed += tree.removed ? 1 : 0;
      // Such a tree is left alone, and the drive is remembered so that the refusal below can tell
      // the user why it is blocked.
      if (tree.keptUnproven) unprovenTrees.insert(d);
      removed += removeDeadRunStaging(hostFs_.map(d + "\\"), d + "\\", kind_.type,
                                      sanitizeForFilename(set_.id()) + "-", log_);
    } catch (const std::exception& e) {
      log_.error("staging_leftover search on " + d + " failed: " + e.what());
    }
  }
  // The first listing's free space is out of date once folders have been deleted, so the volumes
  // are read again before room is judged.
  if (removed > 0) volumes = BmrDetectionService::enumerateStagingVolumes(runner_);
  std::vector<StagingCandidate> candidates;
  // Drives come from the kind's own list, the system drive is added in each case, and critical
  // volumes join in the loop below.
  std::vector<std::string> excluded = kind_.excludedDrives ? kind_.excludedDrives() : std::vector<std::string>{};
  excluded.push_back(wsbSystemDrive());
  std::vector<std::pair<std::string, std::int64_t>> used;
  for (const BmrVolume& v : volumes) {
    if (v.isCritical) excluded.push_back(v.drive);
    // Used space is size minus free space, held at zero: 100 bytes with 30 free gives 70, and a
    // free figure above the size gives 0 rather than a negative need.
    used.emplace_back(normalizeDrive(v.drive), std::max<std::int64_t>(0, v.sizeBytes - v.freeBytes));
    const std::string d = normalizeDrive(v.drive);
    bool rootExists = false, holdsTree = false;
    std::string whose;
    // A drive whose test throws stays in the candidate list with whatever was found up to then, so
    // one unreadable volume does not end the search.
    try {
      rootExists = !d.empty() && hostFs_.exists(d + "\\");
      holdsTree = rootExists && hostFs_.exists(d + "\\WindowsImageBackup");
      if (holdsTree) {
        const RootTreeOwner owner = rootTreeOwner(hostFs_.map(d + "\\"));
        if (owner == RootTreeOwner::liveRun) whose = "a Corvane backup still running is writing it";
        if (owner == RootTreeOwner::deadRunsWbadmin) {
          whose = "the wbadmin a stopped Corvane backup started is still writing it: re-run once it has ended";
        }
        if (owner == RootTreeOwner::deadRun) whose = "a stopped Corvane backup left it and it could not be removed";
        if (owner == RootTreeOwner::none && unprovenTrees.count(d)) {
          whose = "a stopped Corvane backup marked this volume, but nothing it recorded proves the tree its own, "
                  "so it may be another backup: move it elsewhere if you keep it, else delete it";
        }
      }
    } catch (const std::exception& e) {
      log_.error("staging_drive_candidate " + v.drive + " could not be tested: " + e.what());
    }
    candidates.push_back(StagingCandidate{.drive = v.drive,
                                          .fixed = v.driveType == std::optional<std::string>("Fixed"),
                                          .freeBytes = v.freeBytes,
                                          .rootExists = rootExists,
                                          .holdsImageTree = holdsTree,
                                          .imageTreeWhose = whose});
  }
  // A kind that gives no size rule asks for no minimum room.
  const std::int64_t required = kind_.requiredBytes ? kind_.requiredBytes(used) : 0;
  const StagingPick pick = pickStagingDrive(candidates, excluded, required);
  for (const std::string& line : pick.passedOver) log_.info("staging_drive_candidate " + line);
  if (pick.drive) return pick.drive;
  log_.error("precheck failed: no valid staging volume (" + joined(pick.passedOver, "; ") + ")");
  // Matches the end of the reason text produced by pickStagingDrive, so the wording there and here
  // must stay the same.
  const bool allTaken = std::all_of(pick.passedOver.begin(), pick.passedOver.end(), [](const std::string& l) {
    return l.ends_with(" is critical or part of the backup");
  });
  if (allTaken && kind_.imagesVolumes) {
    refusal = kAllVolumesIncludedMessage;
  } else {
    refusal = "No volume can hold this backup's staging copy" +
              (pick.passedOver.empty() ? std::string() : " (" + joined(pick.passedOver, "; ") + ")") +
              ". Attach a fixed drive that is not part of the backup, with at least " + std::to_string(required) +
              " bytes free and no WindowsImageBackup folder at its root, and re-run.";
  }
  return std::nullopt;
}

// Starts wbadmin against the drive, moves its tree into the staging folder and returns the version
// id. The tree is moved before success is judged, so a failed run's output is not left at the
// drive's root.
std::string ImageBackupRun::runWbadmin(const std::string& drive) {
  if (kind_.beforeWbadmin) kind_.beforeWbadmin(log_);
  ProcessRequest request;
  request.program = windows_tools::kWbadmin;
  request.args = {"start", kind_.wbadminVerb, "-backupTarget:" + drive};
  request.args.insert(request.args.end(), kind_.wbadminArgs.begin(), kind_.wbadminArgs.end());
  // wbadmin writes <drive>\WindowsImageBackup, which did not exist before: it
  // is this run's from here on, wherever wbadmin stops.
  rootTree_ = hostFs_.map(drive + "\\WindowsImageBackup");
  // A failed mark is only logged, since this run can go on without it; what is lost is the next
  // run's ability to recognise the tree.
  try {
    // Should this process die before the tree is moved in, the next run
    // knows the tree at the root as a dead run's and removes it.
    markRootTree(staging_->path());
  } catch (const std::exception& e) {
    log_.error(std::string("root tree not marked as this run's: ") + e.what());
  }
  // What proves the tree this run's should it die: the wbadmin it started,
  // and the version that wbadmin announces, which it writes into the staging
  // folder (the run may be gone by then).
  request.outputFile = wbadminOutputFile(staging_->path());
  // Called with the process id when wbadmin starts, not when it ends, so the mark names the writer
  // for as long as it may be writing. Errors are caught here to keep them out of the process
  // runner.
  request.onStarted = [this](std::int64_t pid) {
    try {
      recordRootTreeWriter(staging_->path(), pid);
    } catch (const std::exception& e) {
      log_.error(std::string("root tree mark could not name its wbadmin: ") + e.what());
    }
  };
  const auto t0 = SteadyClock::now();
  ProcessResult r;
  try {
    r = runner_.run(request);
  } catch (const std::exception& e) {
    // An exception from the runner is turned into a result that did not start, so both kinds of
    // start failure take the one path below.
    r = ProcessResult::notStarted(e.what());
  }
  // Recorded before adoptTree moves the tree, because until then the mark is what identifies it at
  // the root should this process die.
  if (const std::optional<std::string> announced = r.started() ? extractVersionId(r.out) : std::nullopt) {
    try {
      recordRootTreeVersion(staging_->path(), *announced);
    } catch (const std::exception& e) {
      log_.error(std::string("root tree mark could not record its version: ") + e.what());
    }
  }
  if (!r.started()) {
    log_.cmd(windows_tools::kWbadmin, request.args, {.durationMs = millisecondsSince(t0), .stderrText = *r.startError});
    log_.error("wbadmin threw: " + *r.startError);
    // Run here too, although wbadmin did not start: it drops the claim on the root tree and its
    // mark if nothing is there.
    adoptTree(drive);
    throw StateError(*r.startError);
  }
  log_.cmd(windows_tools::kWbadmin, request.args,
           {.exitCode = r.exitCode, .durationMs = millisecondsSince(t0), .stdoutSnippet = r.out, .stderrText = r.err});
  adoptTree(drive);
  // A timeout fails the run whatever the exit code says. The message prefers the error output and
  // falls back to standard output when that is empty.
  if (r.exitCode != 0 || r.timedOut) {
    throw StateError("wbadmin " + std::string(kind_.wbadminVerb == "backup" ? "start backup" : kind_.wbadminVerb) +
                     " exit=" + std::to_string(r.exitCode) + ": " + (r.err.empty() ? r.out : r.err));
  }
  // The version id is read from wbadmin's output first. If it is not found there, the names of the
  // folders below this computer's folder in the moved tree are used instead.
  std::optional<std::string> id = extractVersionId(r.out);
  if (!id) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path tree = staging_->path() / "WindowsImageBackup";
    // Errors end the search without throwing; no names are then gathered, and the check for a
    // missing id below decides.
    for (auto it = fs::directory_iterator(tree, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // The computer's folder, its name matched without regard to case as Windows does.
      std::string a = it->path().filename().string(), b = computer_;
      std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
      std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
      if (a != b) continue;
      std::error_code ec2;
      for (auto sub = fs::directory_iterator(it->path(), ec2); !ec2 && sub != fs::directory_iterator(); sub.increment(ec2)) {
        // Only real directories are taken, since a link could bear a name that belongs to no
        // backup in this tree.
        if (sub->is_directory() && !sub->is_symlink()) names.push_back(sub->path().filename().string());
      }
    }
    id = versionIdFromBackupFolders(names);
  }
  if (!id) {
    throw StateError("wbadmin completed but no version identifier could be parsed from its output or the produced "
                     "WindowsImageBackup tree. " + kind_.noVersionHint + " See log: " + log_.path());
  }
  log_.info("wbadmin_version_id=" + *id);
  return *id;
}

// Moves the tree from the drive's root into the staging folder. If there is no tree, only the
// claim and the mark are cleared. If the move fails, both stay in place and the run is aborted,
// because the tree is still at the root.
void ImageBackupRun::adoptTree(const std::string& drive) {
  if (!rootTree_ || !entryExists(*rootTree_)) {
    rootTree_.reset();
    unmarkRootTree(staging_->path(), log_);
    return;
  }
  std::error_code ec;
  // The staging folder lies on the same drive, so this is a rename and needs no second copy's
  // worth of space.
  fs::rename(*rootTree_, staging_->path() / "WindowsImageBackup", ec);
  if (ec) {
    log_.error("could not move " + drive + "\\WindowsImageBackup into the staging folder: " + ec.message());
    throw StateError("could not move " + drive + "\\WindowsImageBackup into " + staging_->displayPath() + ": " +
                     ec.message());
  }
  rootTree_.reset();
  // Removed only after the move: clearing the mark earlier would leave a moment in which a tree at
  // the root belonged to nobody.
  unmarkRootTree(staging_->path(), log_);
}

// Lists the moved tree's regular files, sorted, and throws unless the list is non-empty,
// restorable and holds the pieces a recovery needs. This happens before the store is locked or
// written to.
std::vector<ProducedFile> ImageBackupRun::enumerateTree() {
  const fs::path tree = staging_->path() / "WindowsImageBackup";
  const std::string display = staging_->displayPath() + "\\WindowsImageBackup";
  std::error_code ec;
  // Tests the entry itself without following links, so a link in place of the folder is refused.
  if (!fs::is_directory(fs::symlink_status(tree, ec))) {
    throw StateError("wbadmin reported success but " + display + " does not exist — backup tree was not produced.");
  }
  std::vector<ProducedFile> files;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    if (!fs::is_regular_file(st)) continue;
    std::error_code sizeEc;
    const std::uintmax_t size = fs::file_size(it->path(), sizeEc);
    // A file whose size cannot be read is left out, and so is also absent from the list that
    // missingRecoveryPieces examines.
    if (sizeEc) {
      log_.error("failed to stat " + it->path().string() + ": " + sizeEc.message());
      continue;
    }
    // The stored path starts at the tree's own folder and uses forward slashes, for example
    // "WindowsImageBackup/PC1/MediaId".
    files.push_back(ProducedFile{it->path().string(),
                                 "WindowsImageBackup/" + fs::relative(it->path(), tree).generic_string(),
                                 static_cast<std::int64_t>(size)});
  }
  // The loop also stops on a listing error, so without this check a half-read tree would pass as
  // the full one.
  if (ec) throw StateError("cannot list " + display + ": " + ec.message());
  // Directory order is not specified, so sorting gives the uploads and manifest entries a stable
  // order.
  std::sort(files.begin(), files.end(),
            [](const ProducedFile& a, const ProducedFile& b) { return a.relativePath < b.relativePath; });
  if (files.empty()) {
    throw StateError("wbadmin completed but no files were produced under " + display +
                     ". Review the diagnostic log and retry.");
  }
  for (const ProducedFile& f : files) {
    if (!isRestorableTreePath(f.relativePath)) {
      log_.error("unrestorable path in the produced tree: " + f.relativePath);
      throw StateError("wbadmin produced \"" + f.relativePath +
                       "\", a path no restore could rebuild; refusing to store a backup that cannot be restored.");
    }
  }
  // wbadmin has exited 0 with pieces of its tree missing: such a tree would
  // be stored as a restore point that no recovery can use.
  std::vector<std::pair<std::string, std::int64_t>> listed;
  listed.reserve(files.size());
  for (const ProducedFile& f : files) listed.emplace_back(f.relativePath, f.sizeBytes);
  const std::vector<std::string> gaps = missingRecoveryPieces(listed, computer_, kind_.includedVolumes);
  if (!gaps.empty()) {
    log_.error("incomplete backup tree: missing " + joined(gaps, "; "));
    throw StateError("wbadmin's backup in " + staging_->displayPath() +
                     " lacks what a recovery reads, so nothing was stored as a restore point. Missing: " +
                     joined(gaps, "; ") + ". Review the diagnostic log and retry.");
  }
  return files;
}

// Sends one file through the chunking worker. Its callbacks decide which chunks are new, append
// those to the pack and report progress; they refer to this call's parameters, so they must not be
// used after it returns.
StreamingBackupResult ImageBackupRun::streamFile(const ProducedFile& file, std::int64_t index, std::int64_t count,
                                                 std::int64_t bytesBefore, std::int64_t uploadedBefore,
                                                 std::int64_t total, ChunkResolver& catalog,
                                                 const std::optional<Bytes>& key) {
  StreamingWorkerRequest request;
  request.cancelSignal = token_;
  request.filePath = file.path;
  request.fileSize = file.sizeBytes;
  request.keyBytes = key;
  request.maxConcurrentUploads = streamConcurrency_;
  // True means the chunk need not be sent. A chunk in the catalog is a hit at once; otherwise its
  // first sighting in this run enters it in appended_ and gives false, and a second sighting gives
  // true.
  request.chunkExists = [this, &catalog](const std::string& id) {
    if (catalog.contains(id)) {
      log_.chunk(id, 0, true);
      return true;
    }
    // Asked one chunk at a time: a chunk appended earlier in this run is not
    // appended again.
    return !appended_.insert(id).second;
  };
  request.upload = [this](const std::string& id, Bytes stored) {
    const Bytes raw = fromHex(id);
    // Taken before the bytes are moved into the pack writer, after which their size could no
    // longer be relied on.
    const auto size = static_cast<std::int64_t>(stored.size());
    packWriter_->appendFireAndForget(raw, std::move(stored), size);
  };
  request.progress = [&, this](std::int64_t processed, std::int64_t) {
    const std::int64_t done = bytesBefore + processed;
    const std::int64_t elapsed = millisecondsSince(start_);
    // The rate is an average since start_, not since this file began. With 50,000,000 bytes done
    // in 2,000 ms it is 25,000,000 bytes a second; if the total is 150,000,000, the remaining time
    // is 4,000 ms. The guards here and below avoid dividing by zero.
    const std::int64_t rate = elapsed < 1 ? 0 : static_cast<std::int64_t>(std::llround(static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed)));
    const std::int64_t remaining = rate < 1 ? 0 : (total - done) * 1000 / rate;
    report("uploading", file.relativePath, index, count, done, total, uploadedBefore, rate, remaining);
  };
  return processStreamIsolated(std::move(request));
}

}  // namespace image_backup

// Outside the upload phase currentFile holds the phase's text, such as "verifying environment",
// and not a path.
RunnerProgress ImageBackupProgress::toRunnerProgress() const {
  return RunnerProgress{.phase = phase,
                        .filesProcessed = fileIndex,
                        .totalFiles = fileCount,
                        .bytesProcessed = bytesDone,
                        .totalBytes = totalBytes,
                        .bytesUploaded = bytesUploaded,
                        .elapsedMs = elapsedMs,
                        .speed = transferRateBps,
                        .etaMs = estimatedRemainingMs,
                        .currentFile = message};
}

// Prefers the environment variable and treats an empty one as missing, then asks the socket
// library, and ends at "localhost". The buffer is zeroed and its last byte kept out of the call,
// so the name stays terminated.
std::string wsbComputerName() {
  if (const char* c = std::getenv("COMPUTERNAME"); c && *c) return c;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return "localhost";
}

// Trims white space at both ends, so " D: " gives "D:"; an unset or blank variable gives "C:".
std::string wsbSystemDrive() {
  std::string d;
  if (const char* s = std::getenv("SystemDrive")) d = s;
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.pop_back();
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.front()))) d.erase(d.begin());
  return d.empty() ? "C:" : d;
}

RunnerResult runImageBackup(const ImageBackupKind& kind, const BackupSet& set, const std::string& userId,
                            const std::shared_ptr<BackupBackend>& backend, int streamConcurrency,
                            const ImageBackupOptions& options, const CancellationToken& cancelToken,
                            const std::function<void(const ImageBackupProgress&)>& onProgress) {
  // Refused before the run object exists, as the steps use the backend without testing it again.
  if (!backend) throw InvalidArgumentError("backend", "no destination backend given");
  ImageBackupRun run(kind, set, userId, backend, streamConcurrency, options, cancelToken, onProgress);
  return run.run();
}

}  // namespace corvane
