// The run's frame: its steps in order, the spool, refusals per VM, the pack
// and manifest it stores, and the clean-up.
#include "services/hyperv_backup/hyperv_run.h"

#include <sys/stat.h>

#include <algorithm>

namespace corvane::hyperv_run {

// A file that cannot be examined gives a default stamp instead of an error. Otherwise the stamp is
// the size and the modification time in nanoseconds: 2 s and 5 ns become 2000000005.
FileStamp stampOf(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A recorded parent is enough. The file extension decides when none is recorded, and is compared
// in lower case, so "Disk.AVHDX" counts too.
bool isDifferencing(const HypervDiskInfo& disk) {
  if (!disk.parentPath.empty()) return true;
  std::string lower = disk.path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".avhdx") || lower.ends_with(".avhd");
}

// Turns a cancelled run into an ordinary failure result, while other errors reach the caller as
// exceptions. The exception is kept and rethrown only after cleanup(), so the writer, the store
// lock and the key copy are dealt with on each of these ways out, and the log is still open for
// the messages above.
RunnerResult HypervRun::run(BackupKind requested) {
  std::optional<RunnerResult> result;
  std::exception_ptr failure;
  try {
    result = steps(requested);
  } catch (const BackupCancelledException&) {
    log_.info("run cancelled by user");
    result = failureResult("cancelled by user");
  } catch (const std::exception& e) {
    if (firstVmError_) log_.error("run aborted (first vm error): " + *firstVmError_);
    log_.error(std::string("run aborted: ") + e.what());
    failure = std::current_exception();
  }
  cleanup();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

RunnerResult HypervRun::steps(BackupKind requested) {
  vmFailed_.assign(vms_.size(), false);
  try {
    // Clearing shadows left behind is a courtesy to this run, so a failure here is logged and the
    // backup goes on.
    HypervVssShadow::sweepOrphans(log_, shadowContext_);
  } catch (const std::exception& e) {
    log_.error(std::string("vss: orphan sweep failed: ") + e.what());
  }
  const std::string destinationId = options_.destinationId.empty() ? set_.destinationId() : options_.destinationId;
  log_.phase("start", {{"set_name", set_.name()},
                       {"destination", destinationId},
                       {"vm_count", static_cast<std::int64_t>(vms_.size())},
                       {"total_bytes", totalBytes_},
                       {"requested_kind", backupKindName(requested)}});

  BackupRunKey runKey = takeBackupRunKey(keys_, log_);
  // This refusal and the next come before the store lock and the pack writer exist, so returning
  // leaves little for cleanup() to undo.
  if (runKey.refusal) return failureResult(*runKey.refusal);
  const std::optional<SecretBytes> dataKey = std::move(runKey.dataKey);
  // Stays null without a data key; the manifest readers below then pass over encrypted entries.
  std::unique_ptr<AesGcmEncryptor> reader = dataKey ? createAesGcmEncryptor(dataKey->span()) : nullptr;
  {
    // Only whether the newest manifest is encrypted matters here: a Hyper-V
    // run reads its parent through the prior-manifest lookup below.
    const NewestManifest newest = newestManifestState(*backend_, userId_, set_.id(), log_);
    if (std::optional<std::string> refusal =
            plaintextRefusal(dataKey.has_value(), newest.encrypted, newest.key, *backend_, userId_, set_.id(),
                             backend_->name(), log_)) {
      return failureResult(*refusal);
    }
    // Its parent cannot be read under the key held: the run is a full, and says why.
    if (dataKey) earlierKeyWarning_ = earlierKeyWarning(newest.keyNames, keys_, set_.name(), *backend_, log_);
  }

  // Held from before the catalog load until the manifest is written.
  storeLock_ = holdStoreForBackupRun(*backend_, userId_, set_.id(), std::to_string(runStartMs_), token_, log_, {},
                                     options_.storeLock);
  // The key was taken before the lock was held, so it is checked once more here, before the
  // catalog is loaded and chunks are tagged under it.
  requireRunKeyInUse(keys_, runKey.wrappedDataKey, log_);
  catalog_ = std::make_unique<ChunkResolver>(backend_, set_.id(), userId_);
  // A separate copy for the whole run, which cleanup() wipes. The tag is made from it, and the
  // catalog load needs the tag, so these steps keep their order.
  if (dataKey) keyBytes_ = dataKey->copy();
  tag_ = PackKeyTag::forRun(keyBytes_ ? &*keyBytes_ : nullptr);
  catalog_->loadCatalogForBackup(*tag_);
  log_.info("pack_catalog loaded distinct_chunks=" + std::to_string(catalog_->distinctChunkCount()));
  // One number names both the pack and the manifest, so it is chosen against both prefixes.
  runId_.chooseFree(*backend_, catalog_->packsPrefix(), manifestsPrefixFor(userId_, set_.id()));

  std::string refusal;
  // Asked before the writer is started, so a run without room ends with nothing written.
  if (!spoolHasRoom(catalog_->packKeyFor(runId_.value()), refusal)) {
    log_.error("precheck failed: " + refusal);
    return failureResult(refusal);
  }
  packWriter_ = PackWriterIsolate::spawn(packWriterOptions(catalog_->packKeyFor(runId_.value())));

  // The effective kind and the entry this run continues.
  effective_ = BackupKind::full;
  // Starts from a full and becomes incremental only when an entry to continue is found. A failed
  // lookup is logged and treated like no prior, which costs a longer run but never chains onto an
  // uncertain parent.
  if (requested == BackupKind::incremental) {
    std::optional<HypervPriorManifest> prior;
    try {
      prior = loadPriorHypervManifest(*backend_, userId_, set_.id(), reader.get());
    } catch (const std::exception& e) {
      log_.error(std::string("prior-manifest lookup failed: ") + e.what());
    }
    if (!prior) {
      log_.info("incremental requested but no prior manifest found — falling back to full");
    } else if (prior->chainIndex + 1 < cap_) {
      // The index this run would get still lies below the cap. With a cap of 7, a prior at index 5
      // gives 6 and the chain continues; a prior at 6 gives 7, and a new chain is due.
      effective_ = BackupKind::incremental;
      prior_ = prior;
    } else if (!syntheticFullEnabled(set_)) {
      log_.info("chain length " + std::to_string(prior->chainIndex + 1) + " >= cap " + std::to_string(cap_) +
                " — starting a new chain with a live full");
    } else {
      log_.info("incremental requested but chain length " + std::to_string(prior->chainIndex + 1) + " >= cap " +
                std::to_string(cap_) +
                " — promoting to synthetic full (new chain from the leaf's disks, every chunk read back from the store)");
      // On success the synthetic full has its own manifest key, and this run becomes the first
      // incremental on top of it: prior index 0, so its own chain_index is 1. On failure
      // effective_ and prior_ are untouched and the run is a live full.
      if (std::optional<std::string> key = syntheticFull(*prior)) {
        effective_ = BackupKind::incremental;
        prior_ = HypervPriorManifest{*key, 0};
      } else {
        log_.info("synthetic full failed to resolve chain — falling back to live-VHDX full");
      }
    }
  }
  log_.info(std::string("effective_kind=") + backupKindName(effective_) +
            " parent=" + (prior_ ? prior_->manifestKey : std::string("(none)")) +
            " chain_index=" + std::to_string(prior_ ? prior_->chainIndex + 1 : 0) + " no_checkpoint=true");

  // Comes before the VMs that are present, so a missing VM's message is the one kept in
  // firstVmError_.
  reportMissingVms(reader.get());
  for (std::size_t i = 0; i < vms_.size(); ++i) processVm(i);

  // Has to wait until every VM is processed, since a chunk one disk relies on may be handed over
  // by another, and has to precede the count below, since it can fail more VMs.
  verifyHandedOver();
  // A run that stored no VM leaves no restore point (nor pack), as a file
  // run that read no file does. One that stored some lists only those: a
  // restore point holds what it can restore. A failed VM keeps its failed
  // report in the manifest's "files", which tells a restore asking for it
  // why this point does not hold it.
  const auto storedVms = static_cast<std::int64_t>(std::count(vmFailed_.begin(), vmFailed_.end(), false));
  if (!vms_.empty() && storedVms == 0) {
    log_.error("every VM failed — no manifest written");
    log_.phase("done", {{"reason", "all_vms_failed"}});
    return failureResult(firstVmError_.value_or("No VM could be backed up"));
  }
  // What reached the destination: the pack (every chunk body handed over,
  // already counted while the disks were read) and its index, once.
  uploaded_ = storePack();
  // Storing the pack can take long, so the lock is confirmed again before the manifest makes the
  // new restore point visible.
  storeLock_->verifyHeld();
  std::vector<HypervVmInfo> storedVmInfos;
  std::vector<std::vector<std::optional<std::vector<std::string>>>> storedChunkHashes;
  std::vector<std::vector<std::optional<std::int64_t>>> storedBytesRead;
  // The three lists are thinned together, because buildHypervManifest matches them by position: if
  // VM 1 of 0, 1 and 2 failed, the stored positions 0 and 1 hold VMs 0 and 2 in each list.
  for (std::size_t i = 0; i < vms_.size(); ++i) {
    if (vmFailed_[i]) continue;
    storedVmInfos.push_back(vms_[i]);
    storedChunkHashes.push_back(chunkHashes_[i]);
    storedBytesRead.push_back(bytesRead_[i]);
  }
  HypervManifestContent content{.kind = effective_,
                                .prior = prior_,
                                .setId = set_.id(),
                                .setName = set_.name(),
                                .userId = userId_,
                                .startedAt = localIsoString(startWall_),
                                .completedAt = localIsoString(std::chrono::system_clock::now()),
                                .destinationId = destinationId,
                                .vms = std::move(storedVmInfos),
                                .chunkHashes = std::move(storedChunkHashes),
                                .bytesRead = std::move(storedBytesRead),
                                .files = reports_};
  const std::string manifestKey = writeManifest(content, dataKey);
  storeLock_->verifyHeldAfter(manifestKey);
  storeLock_->release();
  log_.phase("done", {{"vms_processed", static_cast<std::int64_t>(vms_.size())},
                      {"bytes_uploaded", uploaded_},
                      {"kind", backupKindName(effective_)}});
  // Worked out before reports_ is moved into the result. One failed report makes the run
  // unsuccessful even though a manifest was stored for the other VMs.
  const bool failed = std::any_of(reports_.begin(), reports_.end(),
                                  [](const FileReport& r) { return r.status == FileStatus::failed; });
  // errorMessage holds one text, the first there is: a VM's error, then the earlier-key notice,
  // then why no synthetic full was made. warning is set only when that text is the earlier-key
  // notice and no report failed.
  return RunnerResult{.success = !failed,
                      .filesProcessed = static_cast<std::int64_t>(vms_.size()),
                      .bytesUploaded = uploaded_,
                      .manifestKey = manifestKey,
                      .startedAt = IsoTime::local(startWall_),
                      .completedAt = IsoTime::localNow(),
                      .files = std::move(reports_),
                      .errorMessage = firstVmError_ ? firstVmError_
                                      : earlierKeyWarning_ ? earlierKeyWarning_
                                      : syntheticFailure_
                                          ? std::optional<std::string>(
                                                "took a live full backup instead of a synthetic full because " +
                                                *syntheticFailure_)
                                          : std::nullopt,
                      .logPath = log_.path(),
                      .warning = !failed && !firstVmError_ && earlierKeyWarning_.has_value()};
}

// Tries the places in order: the folder of an explicitly set pack file, the backend's own staging
// folder, the configured spool folder, and last the system's temporary folder.
fs::path HypervRun::spoolFolder(const std::string& packKey) {
  if (!options_.packWriter.writer.packFile.empty()) return fs::path(options_.packWriter.writer.packFile).parent_path();
  if (std::optional<fs::path> staged = backend_->stagingPathFor(packKey)) return staged->parent_path();
  return options_.packWriter.writer.spoolFolder.empty() ? fs::temp_directory_path()
                                                        : fs::path(options_.packWriter.writer.spoolFolder);
}

bool HypervRun::spoolHasRoom(const std::string& packKey, std::string& refusal) {
  // Worst case every chunk is new and incompressible: the pack is as large
  // as the disks.
  const fs::path folder = spoolFolder(packKey);
  std::optional<std::uint64_t> free;
  try {
    free = hostFs_.freeBytes(folder.string());
  } catch (const std::exception& e) {
    log_.error("spool free space unknown for " + folder.string() + ": " + e.what());
  }
  log_.info("spool_check folder=" + folder.string() + " free_bytes=" + (free ? std::to_string(*free) : "unknown") +
            " needed_bytes=" + std::to_string(totalBytes_));
  // Unknown free space lets the run go on, since a failed query does not prove the disk is full.
  // Exactly enough passes too: for 500 bytes needed, 500 free is accepted and 499 is refused.
  if (!free || static_cast<std::int64_t>(*free) >= totalBytes_) return true;
  refusal = "Not enough free space to build this backup's pack in " + folder.string() + ": " + std::to_string(*free) +
            " bytes free, up to " + std::to_string(totalBytes_) +
            " bytes needed for the VMs' disks. Free up space there and re-run; nothing was stored.";
  return false;
}

PackWriterIsolateOptions HypervRun::packWriterOptions(const std::string& packKey) {
  return withRunPackFile(options_.packWriter, *backend_, packKey, runStartMs_);
}

// Marks the VM failed, adds its failed report and keeps the first error of the run for the result.
// The mutex is recursive, so a caller that already holds it can call this.
void HypervRun::failVm(std::size_t i, const std::string& message, bool dropDisks) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const HypervVmInfo& vm = vms_[i];
  log_.error("vm failed: " + vm.name + ": " + message);
  vmFailed_[i] = true;
  // Forgets what was read of the VM's disks but keeps the slots, so positions still match the disk
  // list.
  if (dropDisks) {
    for (auto& h : chunkHashes_[i]) h.reset();
    for (auto& b : bytesRead_[i]) b.reset();
  }
  reports_.push_back(
      FileReport{vm.name, vm.totalDiskBytes(), IsoTime::localNow(), std::nullopt, FileStatus::failed, message});
  if (!firstVmError_) firstVmError_ = vm.name + ": " + message;
}

void HypervRun::reportMissingVms(AesGcmEncryptor* reader) {
  // A VM the set knows only by id is named as an earlier run of the set
  // named it, so the user reads the name Hyper-V showed them.
  const std::vector<std::string>& ids = options_.missingVmIds;
  std::vector<std::string> unnamed;
  // A VM whose given name equals its id has no name of its own. The ids list may be shorter than
  // the list of VMs, so both lengths bound the loop.
  for (std::size_t i = 0; i < options_.missingVms.size() && i < ids.size(); ++i) {
    if (!ids[i].empty() && options_.missingVms[i] == ids[i]) unnamed.push_back(ids[i]);
  }
  const std::map<std::string, std::string> earlier = knownVmNames(*backend_, userId_, set_.id(), reader, unnamed);
  for (std::size_t i = 0; i < options_.missingVms.size(); ++i) {
    std::string name = options_.missingVms[i];
    if (i < ids.size()) {
      // Only a name that is still the bare id is replaced; one that came with the set is kept.
      if (auto known = earlier.find(ids[i]); known != earlier.end() && name == ids[i]) name = known->second;
    }
    const std::string message = vmNotFoundMessage(name);
    log_.error("vm failed: " + name + ": " + message);
    // Added directly rather than through failVm(), which needs a position in vms_ that a missing
    // VM does not have. Its size is 0 because no disk of it is known.
    reports_.push_back(FileReport{name, 0, IsoTime::localNow(), std::nullopt, FileStatus::failed, message});
    if (!firstVmError_) firstVmError_ = message;
  }
}

// Records one finished disk under the lock, as several disks may finish at the same time. Results
// go to the disk's own position, so the order of finishing does not matter there.
void HypervRun::diskDone(std::size_t vmIndex, std::size_t diskIndex, const StreamingBackupResult& r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const HypervVmInfo& vm = vms_[vmIndex];
  const HypervDiskInfo& disk = vm.disks[diskIndex];
  // A running figure while disks are read; steps() replaces it with the stored total once the pack
  // is in place.
  uploaded_ += r.uploadedBytes;
  processed_ += disk.sizeBytes;
  chunkHashes_[vmIndex][diskIndex] = r.chunkHashes;
  bytesRead_[vmIndex][diskIndex] = r.originalSize;
  const std::string rel = vm.name + "/" + disk.fileName();
  // The report carries the first chunk's hash, or none for a disk without chunks. A disk counts as
  // modified as soon as one chunk was new: 1 new of 400 is modified, 0 of 400 unchanged.
  reports_.push_back(FileReport{rel, r.originalSize, IsoTime::localNow(),
                                r.chunkHashes.empty() ? std::nullopt : std::optional<std::string>(r.chunkHashes[0]),
                                r.newChunkCount > 0 ? FileStatus::modified : FileStatus::unchanged});
  log_.info("disk_done vm=" + vm.name + " disk=" + disk.fileName() + " kind=" + backupKindName(effective_) +
            " chunks=" + std::to_string(r.chunkCount) + " new=" + std::to_string(r.newChunkCount) +
            " deduped=" + std::to_string(r.dedupedChunkCount) + " uploaded_bytes=" + std::to_string(r.uploadedBytes));
}

// Gathers facts about a disk for the log only. Each failure is logged or ends the query quietly,
// so it does not affect the backup of the disk.
void HypervRun::readRctMetadata(const std::string& path) {
  const std::string script = "Get-VHD -Path " + psQuote(path) +
                             " -ErrorAction Stop | Select-Object Path, VhdFormat, VhdType, Size, FileSize, MinimumSize, "
                             "ParentPath, FragmentationPercentage, Attached, DiskIdentifier, NumberOfSnapshots | "
                             "ConvertTo-Json -Depth 2";
  try {
    const ProcessResult r = runner_.run(powerShellRequest(script));
    if (!r.started()) throw StateError(*r.startError);
    if (r.exitCode != 0) {
      info("rct_metadata_unavailable path=" + path + " exit=" + std::to_string(r.exitCode));
      return;
    }
    const std::string out = trimmed(r.out);
    if (out.empty()) return;
    Json o = Json::parse(out);
    if (!o.is_object()) return;
    // Locked only after PowerShell has finished, so other disks are not held up while it runs.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A property that is absent or not a number is logged as null instead of raising.
    auto num = [&](const char* k) -> PhaseValue {
      return o.contains(k) && o[k].is_number() ? PhaseValue(o[k].get<std::int64_t>()) : PhaseValue(nullptr);
    };
    log_.phase("rct_metadata", {{"path", path},
                                {"vhd_type", num("VhdType")},
                                {"size_bytes", num("Size")},
                                {"file_size_bytes", num("FileSize")},
                                {"parent_path", o.value("ParentPath", std::string())},
                                {"snapshots", num("NumberOfSnapshots")},
                                {"fragmentation_pct", num("FragmentationPercentage")}});
  } catch (const std::exception& e) {
    info("rct_metadata_query_failed path=" + path + " error=" + e.what());
  }
}

void HypervRun::verifyHandedOver() {
  // A chunk claimed by a disk stream that failed before handing it over is
  // not in the pack: a VM whose lists name such a chunk is failed.
  for (std::size_t i = 0; i < vms_.size(); ++i) {
    if (vmFailed_[i]) continue;
    for (std::size_t d = 0; d < chunkHashes_[i].size(); ++d) {
      if (!chunkHashes_[i][d]) continue;
      for (const std::string& id : *chunkHashes_[i][d]) {
        // A chunk is covered when the store already holds it soundly or when this run handed its
        // body over, whichever disk did so.
        if (storedSound(id) || handedOver_.count(id)) continue;
        failVm(i, "chunk " + id + " of " + vms_[i].disks[d].path + " was not stored (the disk that first read it failed)",
               true);
        // failVm() has just reset the list being walked, so nothing in it may be touched again.
        // Moving d to the end leaves the disk loop as well, and one lacking chunk is enough to
        // fail the VM.
        d = chunkHashes_[i].size();
        break;
      }
    }
  }
}

// The lock is verified once more just before the index is written, so a run that lost it during
// the upload stops before its pack is indexed.
std::int64_t HypervRun::storePack() {
  return storeRunPack({.writer = *packWriter_,
                       .catalog = *catalog_,
                       .backend = *backend_,
                       .tag = *tag_,
                       .number = runId_,
                       .log = log_,
                       .wording = {.idxTaken = "; the pack was removed"},
                       .beforeIndex = [this] { storeLock_->verifyHeld(); }});
}

std::string HypervRun::writeManifest(const HypervManifestContent& given, const std::optional<SecretBytes>& dataKey) {
  // The number the manifest records is the one it is stored under (or one
  // a little past it, when another run takes that name meanwhile).
  runId_.followClockSetBack();
  // Works on a copy so that the number is set only here, after the clock check above has settled
  // it.
  HypervManifestContent content = given;
  content.runNumber = runId_.value();
  const OrderedJson m = buildHypervManifest(content);
  std::optional<KdfParams> kdf;
  std::optional<Bytes> key, wrapped;
  if (dataKey) {
    // Reading an encrypted manifest later depends on the key parameters, so without them the run
    // stops before anything is encoded.
    kdf = keys_.kdfParams();
    if (!kdf) throw StateError("manifest encrypt requested without kdf_params");
    key = dataKey->copy();
    wrapped = keys_.masterKeyEnvelope();
  }
  // Without a data key the three optionals stay empty. The bytes are encoded once, so each attempt
  // under another number stores the same content, including the run_number set above.
  Bytes bytes = encodeManifestIsolated(Json::parse(m.dump()), kdf, key, wrapped);
  // This copy of the key was needed for the encoding only and is wiped before the upload starts.
  if (key) secureZero(*key);
  // The callbacks borrow the local bytes, content and m by reference, so they may be used only
  // while this call runs. The key is built from the number of each attempt, and the stored object
  // is compared through readBackFrom with what written supplies.
  return storeRunManifest(
      {.number = runId_,
       .log = log_,
       .keyFor = [this](std::int64_t n) { return manifestKeyFor(userId_, set_.id(), n); },
       .create = [&](const std::string& key) { return backend_->create(key, bytes); },
       .sizeBytes = static_cast<std::int64_t>(bytes.size()),
       .beforeAttempt =
           [&](const std::string& key) {
             log_.phase("manifest", {{"key", key},
                                     {"vms", static_cast<std::int64_t>(content.vms.size())},
                                     {"kind", backupKindName(content.kind)},
                                     {"chain_index", m["chain_index"].get<std::int64_t>()},
                                     {"parent", content.prior ? content.prior->manifestKey : std::string()}});
           },
       .readBackFrom = backend_.get(),
       .written = [&] { return std::make_unique<SpanSource>(bytes); }});
}

// Runs after success, failure and cancellation alike, and at any stage, so each part is checked
// for existence first.
void HypervRun::cleanup() {
  // The writer stops before the lock is released, so it is no longer at work when another run can
  // take the store. An error in stopping it is logged and does not keep the lock held.
  if (packWriter_) {
    try {
      packWriter_->shutdown();
    } catch (const std::exception& e) {
      log_.error(std::string("pack writer shutdown failed: ") + e.what());
    }
  }
  // A run that completed has already released the lock in steps(); this call serves the ones that
  // ended early.
  if (storeLock_) storeLock_->release();
  if (keyBytes_) secureZero(*keyBytes_);
  // Closed last, because the steps above may still write to it.
  log_.close();
}

}  // namespace corvane::hyperv_run
