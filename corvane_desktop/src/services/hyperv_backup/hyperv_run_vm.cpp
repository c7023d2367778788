// One VM of the run (its disks through the pool, each disk streamed and
// checked for change during the read), and the synthetic full that starts a
// new chain from the previous one's leaf.
#include "services/hyperv_backup/hyperv_run.h"

#include <set>

#include "services/restore/judged_chunk_read.h"

namespace corvane::hyperv_run {

// Takes one VM through refresh, preflight, strategy choice, preparation, reading and disposal. A
// helper that returns false or null has already called failVm, so the plain returns here lose
// nothing. A cancellation seen on entry is thrown to the caller instead of being reported as a
// failure of this VM.
void HypervRun::processVm(std::size_t i) {
  token_.throwIfCancelled();
  if (!refreshVm(i)) return;
  if (!preflightDisks(i)) return;
  std::unique_ptr<HypervReadStrategy> strategy = pickStrategy(i);
  if (!strategy) return;
  const HypervVmInfo& vm = vms_[i];
  const bool direct = std::string(strategy->name()) == "direct";
  std::vector<FileStamp> before;
  // The stamps are taken before prepare() so that the compared window also covers the preparation.
  // They stand in the order of vm.disks, because failIfChangedDuringRead pairs them with the disks
  // by index.
  for (const HypervDiskInfo& disk : vm.disks) before.push_back(stampOf(hostFs_.map(disk.path)));
  if (!prepareStrategy(i, *strategy)) return;
  const std::exception_ptr firstError = readDisks(i, *strategy);
  // readDisks hands its error back instead of throwing, so the strategy is disposed after a failed
  // read as well as a good one, and before the VM is failed.
  disposeStrategy(i, *strategy);
  if (firstError) {
    try {
      std::rethrow_exception(firstError);
    } catch (const std::exception& e) {
      failVm(i, e.what(), false);
    }
    return;
  }
  // Only the strategy named "direct" gets this check, and only once every disk was read without an
  // error; a VM that already failed has returned above.
  if (direct) failIfChangedDuringRead(i, before);
}

// Replaces the VM's state and disk list in vms_ with a fresh description, while id and name stay
// as enumerated. Every later phase works from what is stored here, and failIfChangedDuringRead
// compares against this state.
bool HypervRun::refreshVm(std::size_t i) {
  const HypervVmInfo enumerated = vms_[i];
  log_.phase("vm", {{"name", enumerated.name},
                    {"index", static_cast<std::int64_t>(i + 1)},
                    {"of", static_cast<std::int64_t>(vms_.size())},
                    {"disks", static_cast<std::int64_t>(enumerated.disks.size())},
                    {"kind", backupKindName(effective_)}});
  // The state and drives as they are now, not as enumerated at job start.
  std::optional<HypervVmInfo> fresh;
  // An exception from the description is logged and leaves fresh empty, so it ends in the same
  // failure branch as a description that returned nothing.
  try {
    if (options_.describeVm) {
      fresh = options_.describeVm(enumerated.id);
    } else {
      std::ostringstream diag;
      HypervDetectionService detection(runner_, diag);
      fresh = detection.describeVm(enumerated.id);
      if (!diag.str().empty()) log_.info("describeVm: " + diag.str());
    }
  } catch (const std::exception& e) {
    log_.error(std::string("describeVm failed: ") + e.what());
  }
  if (!fresh) {
    // An empty description alone does not prove that the VM was deleted. vmGone asks separately,
    // so that a passing Hyper-V problem yields advice to retry and not a message that the VM
    // disappeared.
    failVm(i, vmGone(enumerated.id) ? vmDisappearedMessage(enumerated.name)
                                    : "Hyper-V could not describe the VM (the run log has its answer); retry the backup",
           false);
    return false;
  }
  HypervVmInfo& vm = vms_[i];
  vm.state = fresh->state;
  vm.disks = fresh->disks;
  // The constructor sized these slots from the enumerated disks, and the fresh list may be longer
  // or shorter. Resizing keeps each disk index valid in both tables, and nullopt marks a disk with
  // no result yet.
  chunkHashes_[i].assign(vm.disks.size(), std::nullopt);
  bytesRead_[i].assign(vm.disks.size(), std::nullopt);
  return true;
}

// Checks that every file exists before looking for differencing disks, so a broken chain is
// reported as such and not as a checkpoint problem. No disk content is read until all the checks
// pass.
bool HypervRun::preflightDisks(std::size_t i) {
  const HypervVmInfo& vm = vms_[i];
  for (const HypervDiskInfo& disk : vm.disks) {
    bool present = false;
    try {
      // This overload throws when the file's status cannot be determined, for example when access
      // is denied. The catch treats that as absent, so a disk that cannot be examined fails the VM
      // too.
      present = fs::is_regular_file(hostFs_.map(disk.path));
    } catch (const std::exception&) {
      present = false;
    }
    if (!present) {
      const std::string m =
          "VM disk chain is broken: file referenced by Hyper-V metadata does not exist on disk: " + disk.path +
          ". Repair via Hyper-V Manager → VM Settings → Hard Drive (or detach + re-attach the base VHDX), then retry.";
      log_.error("preflight: " + m);
      failVm(i, m, false);
      return false;
    }
  }
  for (const HypervDiskInfo& disk : vm.disks) {
    // One differencing disk refuses the whole VM, including its ordinary disks. checkpointAdvice
    // queries the host, and is called only on this path.
    if (isDifferencing(disk)) {
      failVm(i,
             "the VM has checkpoints: its disk " + disk.path +
                 " is a differencing disk that holds only the changes since its parent" +
                 (disk.parentPath.empty() ? std::string() : " " + disk.parentPath) +
                 ", which alone would never restore. " + checkpointAdvice(vm),
             false);
      return false;
    }
  }
  // An empty list passes both loops above without a single check, so it needs its own refusal. It
  // also guarantees readDisks at least one disk.
  if (vm.disks.empty()) {
    failVm(i, "the VM has no virtual hard disks to back up", false);
    return false;
  }
  return true;
}

// Returns null after failing the VM when the strategy is refused; any other exception goes on to
// the caller. The choice uses the power state from refreshVm, so it must run after that step.
std::unique_ptr<HypervReadStrategy> HypervRun::pickStrategy(std::size_t i) {
  const HypervVmInfo& vm = vms_[i];
  const HypervPowerState power = powerStateOf(vm.state);
  std::unique_ptr<HypervReadStrategy> strategy;
  try {
    strategy = pickReadStrategy(log_, power, vm, shadowContext_);
  } catch (const HypervReadStrategyRefused& r) {
    log_.error("vm=" + vm.name + " read strategy refused: " + r.message());
    failVm(i, r.message(), false);
    return nullptr;
  }
  report("snapshot", i, std::nullopt, processed_, totalBytes_, uploaded_);
  log_.phase("read-strategy", {{"vm", vm.name}, {"state", toString(power)}, {"strategy", strategy->name()}});
  return strategy;
}

bool HypervRun::prepareStrategy(std::size_t i, HypervReadStrategy& strategy) {
  try {
    strategy.prepare();
  } catch (const HypervReadStrategyRefused& r) {
    log_.error("vm=" + vms_[i].name + " strategy prepare refused: " + r.message());
    // A prepare() that failed midway may already have set something up, so dispose() is called
    // here as well. processVm returns straight after a false result and would not reach its own
    // disposal.
    disposeStrategy(i, strategy);
    failVm(i, r.message(), false);
    return false;
  } catch (const std::exception& e) {
    disposeStrategy(i, strategy);
    failVm(i, e.what(), false);
    return false;
  }
  return true;
}

void HypervRun::disposeStrategy(std::size_t i, HypervReadStrategy& strategy) {
  const HypervVmInfo& vm = vms_[i];
  report("cleanup", i, std::nullopt, processed_, totalBytes_, uploaded_);
  log_.phase("strategy-dispose", {{"vm", vm.name}, {"strategy", strategy.name()}});
  // An exception from dispose() is logged and goes no further: a clean-up problem must not turn a
  // VM whose disks were read into a failed one, nor hide the error that failed it.
  try {
    strategy.dispose();
  } catch (const std::exception& e) {
    log_.error("strategy.dispose threw for " + vm.name + ": " + e.what());
  }
}

// Reads the disks one after another, or with p worker threads, and returns the first error instead
// of throwing it, so that the caller can dispose of the strategy first. Null means every disk was
// streamed and passed to diskDone.
std::exception_ptr HypervRun::readDisks(std::size_t i, HypervReadStrategy& strategy) {
  const HypervVmInfo& vm = vms_[i];
  const std::size_t n = vm.disks.size();
  // No more workers than disks: a parallelism of 4 with 2 disks gives p = 2, and with 1 disk gives
  // p = 1, which takes the sequential path. std::clamp needs n to be at least 1, which
  // preflightDisks ensures.
  const std::size_t p = std::clamp<std::size_t>(static_cast<std::size_t>(diskParallelism_), 1, n);
  std::exception_ptr firstError;
  if (p < 2) {
    for (std::size_t d = 0; d < n && !firstError; ++d) {
      const HypervDiskInfo& disk = vm.disks[d];
      try {
        token_.throwIfCancelled();
        report("uploading", i, disk.path, processed_, totalBytes_, uploaded_);
        log_.phase("chunk", {{"vm", vm.name}, {"disk", disk.fileName()}, {"size_bytes", disk.sizeBytes},
                             {"kind", backupKindName(effective_)}});
        // Disks run singly here, so progress can continue from the run-wide totals: bytes already
        // processed are the starting point and totalBytes_ is the goal.
        const StreamingBackupResult r = streamDisk(i, d, strategy.pathFor(disk), processed_, totalBytes_, uploaded_);
        diskDone(i, d, r);
      } catch (const std::exception& e) {
        error("disk failed vm=" + vm.name + " disk=" + disk.fileName() + ": " + e.what());
        firstError = std::current_exception();
      }
    }
    return firstError;
  }
  // The disk pool: up to p disks at once; the first error (or a
  // cancellation) stops new starts, and every started disk is waited for
  // before the strategy is disposed.
  std::atomic<std::size_t> next{0};
  // Guards firstError only. It is never held while mu_ is taken: error() locks and releases mu_
  // before a worker takes errorMu, so the two locks cannot deadlock each other. Keep them unnested
  // when changing the worker.
  std::mutex errorMu;
  auto worker = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(errorMu);
        if (firstError) return;
        if (token_.isCancelled()) {
          firstError = std::make_exception_ptr(BackupCancelledException("Backup cancelled by user"));
          return;
        }
      }
      // Each index goes to exactly one worker. With 3 disks and 2 workers, indexes 0, 1 and 2 are
      // read, and the values 3 and 4 each end one worker.
      const std::size_t d = next++;
      if (d >= n) return;
      const HypervDiskInfo& disk = vm.disks[d];
      try {
        {
          std::lock_guard<std::recursive_mutex> lock(mu_);
          log_.phase("chunk", {{"vm", vm.name}, {"disk", disk.fileName()}, {"size_bytes", disk.sizeBytes},
                               {"kind", backupKindName(effective_)}});
        }
        // Progress counts this disk alone, from 0 up to its own size. Other disks are advancing at
        // the same time, so the run-wide counters would be no fixed starting point.
        const StreamingBackupResult r = streamDisk(i, d, strategy.pathFor(disk), 0, disk.sizeBytes, 0);
        diskDone(i, d, r);
      } catch (const std::exception& e) {
        error("disk failed vm=" + vm.name + " disk=" + disk.fileName() + ": " + e.what());
        std::lock_guard<std::mutex> lock(errorMu);
        // Only the first failure is returned; later ones from disks already running appear in the
        // log alone. Catching here is also essential because an exception that leaves a thread's
        // function terminates the process.
        if (!firstError) firstError = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < p; ++t) threads.emplace_back(worker);
  // The workers hold references to this function's locals and to the strategy, so all of them must
  // have ended before it returns.
  for (std::thread& t : threads) t.join();
  return firstError;
}

// Describes the VM again and compares its state, then each disk's stamp, with the values from
// before the read. The stamps also catch a disk written while the state looks the same at both
// ends. These failures pass dropDisks as true, since the disks have been read by now.
void HypervRun::failIfChangedDuringRead(std::size_t i, const std::vector<FileStamp>& before) {
  const HypervVmInfo& vm = vms_[i];
  // A stopped VM that started, or a disk written, while it was read gives
  // a mixed image: fail the VM rather than store it.
  std::optional<HypervVmInfo> after;
  try {
    if (options_.describeVm) {
      after = options_.describeVm(vm.id);
    } else {
      std::ostringstream diag;
      after = HypervDetectionService(runner_, diag).describeVm(vm.id);
    }
  } catch (const std::exception&) {
  }
  if (!after && vmGone(vm.id)) {
    failVm(i, vmDisappearedMessage(vm.name) + "; nothing of it was kept", true);
    return;
  }
  std::string changed;
  // A VM that could not be described, but is not known to be gone, counts as changed: without an
  // answer there is no proof that the image is consistent.
  if (!after || after->state != vm.state) {
    changed = "its state changed from " + vm.state + " to " + (after ? after->state : std::string("(unknown)"));
  }
  for (std::size_t d = 0; d < vm.disks.size() && changed.empty(); ++d) {
    if (stampOf(hostFs_.map(vm.disks[d].path)) != before[d]) {
      changed = "its disk " + vm.disks[d].path + " changed size or modification time";
    }
  }
  if (!changed.empty()) {
    failVm(i, "the VM changed while its disks were read (" + changed + "); nothing of it was kept. Retry the backup.",
           true);
  }
}

// Streams one disk file through the worker pipeline and returns its result. The callbacks reach
// shared state under mu_, because several disks may be in this method at once. readPath comes from
// the strategy and may differ from disk.path, which is used for progress reports.
StreamingBackupResult HypervRun::streamDisk(std::size_t vmIndex, std::size_t diskIndex, const std::string& readPath,
                                            std::int64_t bytesBefore, std::int64_t total, std::int64_t uploadedBefore) {
  const HypervVmInfo& vm = vms_[vmIndex];
  const HypervDiskInfo& disk = vm.disks[diskIndex];
  const fs::path local = hostFs_.map(readPath);
  std::error_code ec;
  if (!fs::is_regular_file(local, ec)) throw StateError("VHD source file not found: " + readPath);
  readRctMetadata(readPath);
  const auto length = static_cast<std::int64_t>(fs::file_size(local, ec));
  // file_size reports failure through ec and returns a meaningless value, so this check has to
  // come before length is used.
  if (ec) throw StateError("cannot read the size of " + readPath + ": " + ec.message());
  StreamingWorkerRequest request;
  request.cancelSignal = token_;
  request.filePath = local.string();
  request.fileSize = length;
  request.keyBytes = keyBytes_;
  request.maxConcurrentUploads = streamConcurrency_;
  // True tells the stream that the chunk need not be sent. Lookup and claim share one lock, or two
  // disks could both find the chunk missing. If disks A and B share a chunk that is not stored,
  // A's insert succeeds and it gets false and sends it; B's insert fails and it gets true.
  request.chunkExists = [this](const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (storedSound(id)) {
      log_.chunk(id, 0, true);
      return true;
    }
    // A chunk another disk (or this one) of the run already claimed goes
    // into the pack once; verifyHandedOver() checks that it got there.
    return !claimed_.insert(id).second;
  };
  request.upload = [this](const std::string& id, Bytes stored) {
    const Bytes raw = fromHex(id);
    // The size is taken before the body is moved into the call below, after which stored can no
    // longer be relied on.
    const auto size = static_cast<std::int64_t>(stored.size());
    // Most bodies go to the pack writer's thread, which writes them to the
    // pack file in bursts; only the largest are written here, into a slot.
    handBodyToPack(*packWriter_, raw, std::move(stored), size);
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Recorded only after the hand-over returned, so a chunk whose hand-over threw stays claimed
    // but not handed over. The body is passed on outside mu_, which keeps a slow write from
    // holding up the other disks.
    handedOver_.insert(id);
  };
  request.progress = [&, this](std::int64_t done, std::int64_t) {
    const std::int64_t a = bytesBefore + done;
    const std::int64_t elapsed = millisecondsSince(start_);
    // Bytes per second since the run began, with zero guards against division by zero. For
    // example, 50,000,000 bytes after 2,000 ms give 25,000,000 per second; with a total of
    // 150,000,000, the 100,000,000 left take 4,000 ms.
    const std::int64_t rate =
        elapsed <= 0 ? 0 : static_cast<std::int64_t>(std::llround(static_cast<double>(a) * 1000.0 / static_cast<double>(elapsed)));
    const std::int64_t remaining = rate <= 0 ? 0 : (total - a) * 1000 / rate;
    report("uploading", vmIndex, disk.path, a, total, uploadedBefore, rate, remaining);
  };
  return processStreamIsolated(std::move(request));
}

// Sorts the self-test checkpoints on the VM into those still in the registry, which the user can
// remove by command, and those no longer in it, which are merging. If there are none, or listing
// fails before any is found, the general advice is returned.
std::string HypervRun::checkpointAdvice(const HypervVmInfo& vm) {
  const std::string plain = "Apply or delete the VM's checkpoints and retry.";
  // A checkpoint a stopped self-test left is this agent's own to remove; one
  // whose removal Hyper-V accepted (no longer recorded) is being merged.
  std::vector<std::string> leftovers;
  std::vector<std::string> merging;
  try {
    HypervCheckpointCleanup cleanup(runner_, SystemWaitClock::instance());
    HypervCheckpointRegistry registry;
    // A checkpoint held by a live process belongs to a self-test that is still running, so the
    // user must not be told to remove it as a leftover.
    cleanup.leaveOut([&registry](const std::string& id) { return registry.heldByLiveProcess(id); });
    std::set<std::string> recorded;
    for (const RecordedCheckpoint& e : registry.entries()) recorded.insert(e.checkpointId);
    for (const VmReferenceCheckpoints& group : cleanup.findReferenceCheckpoints(vm.name)) {
      // The search goes by VM name, which Hyper-V does not keep unique, so a group with another
      // VM's id is skipped. A group without an id is accepted.
      if (!group.vmId.empty() && group.vmId != vm.id) continue;
      for (const ReferenceCheckpoint& c : group.checkpoints) {
        if (!isSelftestCheckpoint(c.name)) continue;
        (recorded.count(c.id) ? leftovers : merging).push_back(c.name);
      }
    }
  } catch (const std::exception& e) {
    log_.error(std::string("HypervRun: listing the VM's own checkpoints failed: ") + e.what());
  }
  if (leftovers.empty() && merging.empty()) return plain;
  auto joinedNames = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  std::string advice;
  if (!merging.empty()) {
    advice = "The checkpoint " + joinedNames(merging) +
             " of a self-test of this agent is being merged back into the VM's disks by Hyper-V: retry once the "
             "merge has finished.";
  }
  if (!leftovers.empty()) {
    advice += std::string(advice.empty() ? "" : " ") + "The checkpoint " + joinedNames(leftovers) +
              " was left by a self-test of this agent that did not finish: remove it with \"corvane hyperv "
              "cleanup-checkpoints " + vm.name + "\" and retry.";
  }
  return advice;
}

// Returns the sum of the decoded chunk sizes. An id that occurs repeatedly is read and counted
// each time, as it fills several places on the disk: chunks A, A, B of 4, 4 and 2 bytes give 10.
std::int64_t HypervRun::readStoredDisk(const std::vector<std::string>& ids, AesGcmEncryptor* reader,
                                       const std::string& what) {
  std::int64_t total = 0;
  const Bytes* dataKey = keyBytes_ ? &*keyBytes_ : nullptr;
  for (const std::string& id : ids) {
    if (token_.isCancelled()) throw BackupCancelledException("Backup cancelled by user");
    // A chunk goes on to the read if it is stored and sound, or if only a copy recorded as damaged
    // exists and this run has not failed on it. With neither, or after a failure in this run, it
    // is refused without another read.
    if (!storedSound(id) && (unreadable(id) || catalog_->recordedDamagedCopies(id).empty())) {
      throw StateError("chunk " + id + " of the leaf entry is not in the set's packs");
    }
    // Judged as every restore judges a stored copy (judged_chunk_read.h):
    // a copy that fails its check is read again before it is recorded as
    // damaged, a failure through an index that does not match its pack
    // records nothing, and a copy recorded earlier is tried when no other
    // is listed (its record goes when it now reads whole).
    try {
      readChunkJudged(*backend_, *catalog_, dataKey, id, [&](Bytes& stored) {
        // The total grows only after decodeStoredChunk has returned, so a copy that fails its
        // check and is read again is not counted twice.
        total += static_cast<std::int64_t>(decodeStoredChunk(stored, id, reader).size());
      });
    } catch (const BackupCancelledException&) {
      // A cancellation says nothing about the stored copy, so it must pass before the general
      // handler marks the chunk as unreadable.
      throw;
    } catch (const std::exception& e) {
      // This run's live full must not lean on a copy it could not read: it
      // stores the content anew.
      {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        unreadable_.insert(id);
      }
      throw StateError("chunk " + id + " of " + what + " could not be read: " + e.what());
    }
  }
  return total;
}

bool HypervRun::unreadable(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return unreadable_.count(id) != 0;
}

// Takes mu_ itself although streamDisk's lookup already holds it, which works only because the
// mutex is recursive.
bool HypervRun::storedSound(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return catalog_->contains(id) && !unreadable_.count(id);
}

// Builds a full manifest from the leaf's chunk lists and returns its key, without storing any
// chunk again. A leaf that cannot be read or verified gives nullopt and sets syntheticFailure_; an
// exception from writeManifest is not caught here and reaches the caller.
std::optional<std::string> HypervRun::syntheticFull(const HypervPriorManifest& leaf) {
  log_.phase("synthetic-full-start", {{"leaf_manifest", leaf.manifestKey}, {"leaf_chain_index", leaf.chainIndex}});
  std::unique_ptr<AesGcmEncryptor> reader = keyBytes_ ? createAesGcmEncryptor(*keyBytes_) : nullptr;
  // Every entry lists its disks whole, so the leaf alone is the new full:
  // no walk back to the old chain's full (which retention may have pruned).
  Json m;
  try {
    std::optional<Bytes> bytes = backend_->get(leaf.manifestKey);
    if (!bytes) throw StateError("the leaf entry " + leaf.manifestKey + " is missing from the backend");
    m = Json::parse(bytes->begin(), bytes->end());
    if (m.contains("manifest_body_encryption") && !m["manifest_body_encryption"].is_null()) {
      if (!reader) throw StateError("the leaf entry " + leaf.manifestKey + " is encrypted and this run holds no key");
      m = resolveManifestBody(m, reader.get());
    }
    // Judged after decryption, so that the type comes from the resolved body. is_object() has to
    // come first because value() throws on JSON that is not an object.
    if (!m.is_object() || m.value("type", std::string()) != "hyperv") {
      throw StateError("the leaf entry " + leaf.manifestKey + " is not a hyperv manifest");
    }
    log_.info("synthetic_full_leaf key=" + leaf.manifestKey + " chain_index=" + std::to_string(leaf.chainIndex));
  } catch (const std::exception& e) {
    log_.error(std::string("synthetic-full leaf read failed: ") + e.what());
    syntheticFailure_ = e.what();
    return std::nullopt;
  }
  // The leaf lists every disk whole: its lists are the new chain's full as
  // of the leaf's own time. Every VM of this run must be in it, complete,
  // with every chunk present.
  HypervManifestContent content{.kind = BackupKind::full,
                                .prior = std::nullopt,
                                .setId = set_.id(),
                                .setName = set_.name(),
                                .userId = userId_,
                                .startedAt = m.value("started_at", std::string()),
                                .completedAt = m.value("completed_at", std::string()),
                                .destinationId = m.value("destination_id", set_.destinationId()),
                                .vms = {},
                                .chunkHashes = {},
                                .bytesRead = {},
                                .files = {}};
  try {
    const Json leafVms = m.value("vms", Json::array());
    for (std::size_t i = 0; i < vms_.size(); ++i) {
      report("synthetic-reassemble", i, std::nullopt, 0, totalBytes_, 0);
      const Json* found = nullptr;
      for (const Json& v : leafVms) {
        // found points into leafVms, so that copy must outlive the loop body. The search does not
        // stop at a match: if an id were listed twice, the last entry would be used.
        if (v.value("id", std::string()) == vms_[i].id) found = &v;
      }
      if (!found) throw StateError("VM " + vms_[i].name + " is not in the leaf entry " + leaf.manifestKey);
      HypervVmInfo vm = vms_[i];
      vm.state = found->value("state_at_backup", vm.state);
      // The disks are rebuilt from the leaf alone, because the new full describes the VM at the
      // leaf's time and the current disk list may differ.
      vm.disks.clear();
      std::vector<std::optional<std::vector<std::string>>> hashes;
      std::vector<std::optional<std::int64_t>> sizes;
      for (const Json& d : found->value("disks", Json::array())) {
        const std::vector<std::string> list = d.value("chunk_hashes", std::vector<std::string>{});
        // A missing chunk_count reads as -1, which no list size equals, so an entry without a
        // count is refused just like one whose count differs.
        if (list.empty() || static_cast<std::int64_t>(list.size()) != d.value("chunk_count", std::int64_t{-1})) {
          throw StateError("disk " + d.value("path", std::string()) + " of " + vm.name + " has no complete chunk list in " +
                           leaf.manifestKey);
        }
        // The disk reassembled from the stored chunks, each read and checked
        // against its id: a new chain must not take over a copy that no
        // restore can read.
        const std::int64_t rebuilt = readStoredDisk(list, reader.get(), vm.name + "/" + d.value("path", std::string()));
        const std::int64_t recorded = d.value("size_bytes", std::int64_t{-1});
        if (recorded >= 0 && rebuilt != recorded) {
          throw StateError("disk " + d.value("path", std::string()) + " of " + vm.name + " reassembles to " +
                           std::to_string(rebuilt) + " bytes; the leaf entry records " + std::to_string(recorded));
        }
        HypervDiskInfo disk;
        disk.path = d.value("path", std::string());
        disk.sizeBytes = d.value("size_bytes", std::int64_t{0});
        disk.maxSizeBytes = d.value("max_size_bytes", std::int64_t{0});
        const std::string controller = d.value("controller", std::string("SCSI:0:0"));
        // "SCSI:0:1" has colons at 4 and 6, giving type SCSI, number 0 and location 1. With one
        // colon or none, the numbers keep their defaults. Text that is not a number makes
        // std::stoi throw, which abandons the synthetic full.
        const auto c1 = controller.find(':'), c2 = controller.rfind(':');
        disk.controllerType = controller.substr(0, c1);
        if (c1 != std::string::npos && c2 != c1) {
          disk.controllerNumber = std::stoi(controller.substr(c1 + 1, c2 - c1 - 1));
          disk.controllerLocation = std::stoi(controller.substr(c2 + 1));
        }
        vm.disks.push_back(disk);
        hashes.emplace_back(list);
        sizes.emplace_back(disk.sizeBytes);
        content.files.push_back(FileReport{vm.name + "/" + disk.fileName(), disk.sizeBytes, IsoTime::localNow(),
                                           list.front(), FileStatus::unchanged});
        log_.info("synthetic_disk_done vm=" + vm.name + " disk=" + disk.fileName() +
                  " chunks=" + std::to_string(list.size()) + " verified=" + std::to_string(list.size()) +
                  " new=0 deduped=" + std::to_string(list.size()) + " uploaded_bytes=0");
      }
      if (vm.disks.empty()) throw StateError("VM " + vm.name + " has no disks in " + leaf.manifestKey);
      // vms, chunkHashes and bytesRead are matched by position, as are the disks inside them, so
      // they must be extended together and only once the VM has passed every check.
      content.vms.push_back(vm);
      content.chunkHashes.push_back(std::move(hashes));
      content.bytesRead.push_back(std::move(sizes));
    }
  } catch (const std::exception& e) {
    log_.error(std::string("synthetic-full reassembly/restream failed: ") + e.what());
    syntheticFailure_ = e.what();
    return std::nullopt;
  }
  std::optional<SecretBytes> dataKey;
  // The manifest gets its own copy of the key, since keyBytes_ is still needed for the live
  // capture that follows.
  if (keyBytes_) dataKey = SecretBytes(Bytes(*keyBytes_));
  const std::string key = writeManifest(content, dataKey);
  // Runs after the manifest is written, because the live capture that follows as chain index 1
  // needs an entry of its own beside this one.
  runId_.skipTaken();
  log_.phase("synthetic-full-done", {{"manifest", key}, {"bytes_processed", std::int64_t{0}}, {"bytes_uploaded", std::int64_t{0}}});
  log_.info("synthetic full " + key + " starts a new chain from " + leaf.manifestKey +
            ": it captured no new data (its times are the leaf's); the VMs are captured live next as chain index 1");
  return key;
}

}  // namespace corvane::hyperv_run
