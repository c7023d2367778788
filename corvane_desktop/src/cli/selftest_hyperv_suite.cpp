// The Hyper-V suite of the self-test: on a Hyper-V host, proves that one VM
// survives a real backup and restore with the production runners.
//
// The suite checkpoints the VM by id (recorded as this process's, so no
// orphan sweep removes it while the suite runs), which freezes the disk
// files enumerated before it while the VM writes on into new differencing
// files; every backup reads those frozen files and the restores are compared
// with them whole. It backs the VM up in full and incrementally into a
// temporary folder, checks the manifests, drives the chain to its cap of 2
// so the next run is promoted to a synthetic full, restores the full and the
// incremental restore point into a second temporary folder and compares each
// restored disk with the source disk at the same position. Everything it set
// up is undone at the end, last first, each undo reported as a
// "cleanup.<task>" step.
#include <stdlib.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/cli_output.h"
#include "cli/selftest_runner.h"
#include "cli/selftest_temp_folders.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "services/catalog/chunk_resolver.h"
#include "services/host/powershell.h"
#include "services/host/wait_clock.h"
#include "services/hyperv/hyperv_checkpoint_cleanup.h"
#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv/hyperv_scripts.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/hyperv_restore/hyperv_restore_point.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "services/keys/encryption_key_service.h"
#include "services/storage/destination_factory.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"
#include "winhost/ps_quote.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1073741824;

// One undo, pushed right after the thing it undoes has been made. The action reports a failure by
// throwing, and the name becomes the "cleanup.<name>" part of the reported step.
struct CleanupTask {
  std::string name;
  std::function<void()> action;
};

// Wall-clock milliseconds, used to make the checkpoint name and the backup set id differ between
// runs.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A manifest value as a message shows it: absent and null as "null".
std::string valueText(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string("null") : plainText(*it);
}

// A missing key and an explicit null count as the same, so a root manifest may state its lack of a
// parent in either form. An empty string is neither and returns false.
bool isNullOrAbsent(const Json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() || it->is_null();
}

// Accepts a number stored as a float too, by cutting off its fraction: 1 and 1.0 both match an
// expected 1. A missing key, null or the text "1" returns false instead of throwing.
bool integerIs(const Json& m, const char* key, std::int64_t expected) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() && static_cast<std::int64_t>(std::trunc(it->get<double>())) == expected;
}

// The type test comes before get<std::string>(), which would throw on a null or a number. A
// missing or mistyped value is thus a plain mismatch that the caller can report with valueText.
bool textIs(const Json& m, const char* key, const std::string& expected) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() && it->get<std::string>() == expected;
}

// A folder that is already gone counts as removed. The deletion uses the error_code overload, so a
// failure becomes a StateError that names the folder and the system's reason, which the cleanup
// step can show.
void removeFolder(const fs::path& folder, const std::string& what) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  fs::remove_all(folder, ec);
  if (ec) throw StateError("failed to delete " + what + " " + folder.string() + ": " + ec.message());
}

// Fixed notation with one decimal: 1610612736 bytes gives "1.5 GiB".
std::string gib(std::uint64_t bytes) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(1);
  s << static_cast<double>(bytes) / static_cast<double>(kGiB) << " GiB";
  return s.str();
}

}  // namespace

// Shows up to eight bytes before the position, the byte itself in brackets and up to seven after
// it. With position 20 in a long buffer it prints bytes 12 to 27; with position 3 it prints bytes
// 0 to 10.
std::string SelftestRunner::hexPreview(const std::vector<std::uint8_t>& bytes, std::size_t position) {
  static const char* digits = "0123456789abcdef";
  // The test comes before the subtraction because size_t is unsigned: 3 - 8 would wrap to a huge
  // index instead of going below zero.
  const std::size_t from = position >= 8 ? position - 8 : 0;
  const std::size_t to = std::min(bytes.size(), position + 8);
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    std::string hex{digits[bytes[i] >> 4], digits[bytes[i] & 15]};
    out += i == position ? "[" + hex + "]" : hex;
  }
  return out;
}

// Returns quietly when no difference is found and throws StateError otherwise. Cheap checks run
// first: both files exist, then their lengths agree, and after that the contents are read. Two
// empty files match, since the loop is not entered.
void SelftestRunner::byteCompareVhdx(const std::string& restoredPath, const std::string& sourcePath) {
  std::error_code ec;
  if (!fs::is_regular_file(sourcePath, ec)) throw StateError("source VHDX missing at " + sourcePath);
  if (!fs::is_regular_file(restoredPath, ec)) throw StateError("restored VHDX missing at " + restoredPath);
  // These overloads of file_size throw on error, so a length that can't be read ends the
  // comparison. The signed type lets the delta in the message below be negative when the restored
  // file is the shorter one.
  const auto sourceLength = static_cast<std::int64_t>(fs::file_size(sourcePath));
  const auto restoredLength = static_cast<std::int64_t>(fs::file_size(restoredPath));
  if (sourceLength != restoredLength) {
    throw StateError("VHDX size mismatch: source=" + std::to_string(sourceLength) +
                     " restored=" + std::to_string(restoredLength) +
                     " (delta=" + std::to_string(restoredLength - sourceLength) + ")");
  }
  std::ifstream src(sourcePath, std::ios::binary), dst(restoredPath, std::ios::binary);
  // 1 MiB per read keeps memory use constant however large the disk is. A file of 2621440 bytes
  // takes three rounds, at offsets 0, 1048576 and 2097152, the last one reading 524288 bytes.
  constexpr std::size_t kWindow = 1 << 20;
  std::vector<std::uint8_t> a(kWindow), b(kWindow);
  // The whole file, window by window: a restore that differs anywhere fails.
  for (std::int64_t start = 0; start < sourceLength; start += static_cast<std::int64_t>(kWindow)) {
    src.read(reinterpret_cast<char*>(a.data()), static_cast<std::streamsize>(kWindow));
    dst.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(kWindow));
    // gcount gives the bytes really delivered, which is less than the window at the end of a file.
    // Bytes beyond it in the buffers are left over from the previous round and must not be
    // compared.
    const std::size_t gotA = static_cast<std::size_t>(src.gcount()), gotB = static_cast<std::size_t>(dst.gcount());
    if (gotA != gotB) {
      throw StateError("short read at offset " + std::to_string(start) + ": src=" + std::to_string(gotA) +
                       " dst=" + std::to_string(gotB));
    }
    for (std::size_t i = 0; i < gotA; ++i) {
      if (a[i] == b[i]) continue;
      // Cuts off the leftovers of the previous window so that hexPreview, which stops at the
      // vector's size, does not print them. The throw follows at once, so the shrunken buffers are
      // not read into again.
      a.resize(gotA);
      b.resize(gotB);
      throw StateError("VHDX byte mismatch at offset " + std::to_string(start + static_cast<std::int64_t>(i)) +
                       "\n  source : " + hexPreview(a, i) + "\n  restored: " + hexPreview(b, i));
    }
    if (gotA < kWindow) break;
  }
}

namespace {

// A checkpoint an earlier self-test of the VM left when it was stopped
// (killed before its clean-up) keeps the VM's disks differencing disks:
// it is merged away first, and the VM read again. One whose self-test still
// runs is left alone.
void removeLeftoverCheckpoints(ProcessRunner& runner, HypervCheckpointRegistry& registry,
                               HypervDetectionService& detection, std::optional<HypervVmInfo>& chosen) {
  HypervCheckpointCleanup cleanup(runner, SystemWaitClock::instance());
  // Set before the search below: a checkpoint whose recorded process is alive may belong to a
  // self-test running right now, and merging it would take the frozen disks away from under that
  // run.
  cleanup.leaveOut([&registry](const std::string& id) { return registry.heldByLiveProcess(id); });
  bool removed = false;
  // The group is taken by value because its checkpoint list is filtered below before it goes to
  // mergeAll.
  for (VmReferenceCheckpoints group : cleanup.findReferenceCheckpoints(chosen->name)) {
    // The search goes by name, and several VMs can share one, so a group that carries another VM's
    // id is passed over. A group without an id is accepted on its name alone.
    if (!group.vmId.empty() && group.vmId != chosen->id) continue;
    // Narrows the group to self-test checkpoints. Without this, mergeAll would also merge the
    // reference checkpoints that the VM's real backups rely on.
    std::erase_if(group.checkpoints, [](const ReferenceCheckpoint& c) { return !isSelftestCheckpoint(c.name); });
    if (group.checkpoints.empty()) continue;
    std::cerr << "Removing " << group.checkpoints.size() << " checkpoint(s) an earlier self-test left on \""
              << oneLineText(chosen->name) << "\"" << std::endl;
    const CheckpointMergeResult merged = cleanup.mergeAll(group);
    for (const ReferenceCheckpoint& c : group.checkpoints) registry.forget(c.id);
    if (merged.failed > 0) {
      throw StateError("a checkpoint an earlier self-test left on \"" + chosen->name +
                       "\" could not be removed; remove it with \"corvane hyperv cleanup-checkpoints " + chosen->name +
                       "\" and retry");
    }
    removed = true;
  }
  if (!removed) return;
  // Merging changes which files the VM's disks are, so the disk list read before it is out of
  // date. The VM is found again by id, and the caller goes on with the fresh list.
  for (const HypervVmInfo& v : detection.enumerateVMs()) {
    if (v.id == chosen->id) chosen = v;
  }
}

}  // namespace

// Runs the steps in order and returns a result for each one reached. Up to the backend set-up, a
// step that does not pass ends the run, as nothing after it could work; from the full backup on,
// steps check their own prerequisites and skip themselves. The undo tasks run in either case.
SelftestResult SelftestRunner::runHypervSuite(const std::optional<std::string>& vmName) {
  SelftestResult result{"hyperv", {}, "Windows"};
  // A reference into the result, so what is pushed here is what the caller receives.
  auto& steps = result.steps;
  const HostFs hostFs;
  RealProcessRunner runner(hostFs);
  HypervDetectionService detection(runner, std::cerr);
  HypervCheckpointRegistry registry;
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  std::vector<CleanupTask> cleanups;

  // State shared between the steps. The step and cleanup lambdas capture it by reference, so it is
  // declared out here, where it outlives both the body and the cleanups.
  std::optional<HypervVmInfo> chosen;
  std::string checkpointName;
  fs::path storageDir;
  std::optional<BackupSet> testSet;
  std::shared_ptr<BackupBackend> backend;
  std::unique_ptr<HypervBackupRunner> backupRunner;
  std::string fullKey;
  std::optional<ManifestInfo> fullInfo, incrementalInfo;
  std::vector<HypervRestoreResult> restores;

  // Looks at the step pushed last, so it must be called right after a push. A skipped step is not
  // a pass either and stops the run just as a failed one does.
  auto passed = [&] { return steps.back().status == SelftestStatus::pass; };
  // Loads a manifest back from the destination instead of trusting the runner's result, so the
  // checks see what was really stored. It dereferences backend and testSet and may therefore be
  // called only after hyperv.prepareBackend has passed.
  auto readBack = [&](const std::string& key) {
    std::shared_ptr<AesGcmEncryptor> enc = keys.encryptor();
    return loadHypervRestorePoint(*backend, key, *testSet, enc.get(), 0);
  };
  auto errorText = [](const RunnerResult& r) {
    return r.errorMessage && !r.errorMessage->empty() ? *r.errorMessage : std::string("no message");
  };
  // Builds a new resolver per call, so a count taken after a backup comes from a newly loaded
  // catalog and not from one loaded before it.
  auto distinctChunks = [&] {
    ChunkResolver catalog(backend, testSet->id(), "selftest");
    catalog.loadCatalog();
    return static_cast<std::int64_t>(catalog.distinctChunkCount());
  };

  auto body = [&] {
    steps.push_back(step("hyperv.detect", [&] {
      if (!detection.isHypervInstalled()) throw SelftestSkip("Hyper-V role not installed on this host");
    }));
    if (!passed()) return;

    // No VM on the host and no name given are skips, since there was nothing to test; a name that
    // matches no VM is a failure, since the caller asked for something that isn't there.
    steps.push_back(step("hyperv.selectVm", [&] {
      const std::vector<HypervVmInfo> vms = detection.enumerateVMs();
      if (vms.empty()) throw SelftestSkip("No VMs found on this host — nothing to test");
      std::string names;
      // Collected before the name is looked at because both messages below list the choices.
      for (const HypervVmInfo& v : vms) names += (names.empty() ? "" : ", ") + v.name;
      if (!vmName) throw SelftestSkip("No --vm specified. Available VMs: " + names + ". Re-run with --vm <name>.");
      for (const HypervVmInfo& v : vms) {
        if (v.name == *vmName) {
          chosen = v;
          break;
        }
      }
      if (!chosen) throw StateError("VM \"" + *vmName + "\" not found. Available: " + names);
      // Has to come before the disk checks and the size sum: it may replace chosen with a newly
      // read VM whose disk files differ.
      removeLeftoverCheckpoints(runner, registry, detection, chosen);
      if (chosen->disks.empty()) {
        // Copied first because reset() destroys the VM that the message still has to name.
        const std::string name = chosen->name;
        chosen.reset();
        throw SelftestSkip("VM \"" + name +
                           "\" has no disks visible to this process — selftest cannot exercise the chunk pipeline");
      }
      std::uint64_t total = 0;
      // A size of zero or less counts as 0. Cast straight to unsigned, -1 would become an enormous
      // total.
      for (const HypervDiskInfo& d : chosen->disks) total += d.sizeBytes > 0 ? static_cast<std::uint64_t>(d.sizeBytes) : 0;
      const double gb = static_cast<double>(total) / static_cast<double>(kGiB);
      // Only a warning, the run goes on. Exactly 10 GiB gives none; 53687091200 bytes give 50.0
      // and the "several hours" text.
      if (gb > 10) {
        std::ostringstream s;
        s.setf(std::ios::fixed);
        s.precision(1);
        s << gb;
        std::cerr << "⚠ Warning: VM \"" << oneLineText(chosen->name) << "\" has " << chosen->disks.size()
                  << " disk(s) totaling " << s.str()
                  << " GB. Selftest will chunk + encrypt + upload + restore + byte-compare every byte — "
                  << "this typically takes " << (gb >= 50 ? "several hours" : "30+ min")
                  << ". For CI-style smoke testing, pick a VM with a single small (≤10 GB) disk and Ctrl+C this run "
                     "if needed."
                  << std::endl;
      }
    }));
    if (!passed()) return;

    checkpointName = "Corvane-Selftest-" + std::to_string(nowMs());
    // Must follow the disk enumeration, as the file names in chosen->disks are those the
    // checkpoint freezes. Reading the VM again after this point would list the new differencing
    // files, which change while the VM runs.
    steps.push_back(step("hyperv.checkpoint", [&] {
      // By id, so a second VM of the same name is never touched.
      const ProcessResult r = runner.run(powerShellRequest(hyperv_scripts::checkpointVm(chosen->id, checkpointName)));
      // A process that did not start has no exit code or stderr of its own, so its start error is
      // reported in their place.
      if (!r.started()) throw StateError("Checkpoint-VM failed: exit=-1 stderr=" + r.startError.value_or(""));
      if (r.exitCode != 0) {
        throw StateError("Checkpoint-VM failed: exit=" + std::to_string(r.exitCode) + " stderr=" + trimmed(r.err));
      }
      // With exceptions switched off, output that is not JSON gives a value that is not an object.
      // It then ends up as the empty id below, and the message shows the raw output.
      const Json doc = Json::parse(trimmed(r.out), nullptr, false);
      std::string id = doc.is_object() && doc.contains("id") && doc["id"].is_string() ? doc["id"].get<std::string>() : "";
      if (id.empty()) throw StateError("Checkpoint-VM gave no checkpoint id: " + trimmed(r.out));
      // Recorded as this process's: an orphan sweep elsewhere leaves it alone.
      registry.add(RecordedCheckpoint::ofThisProcess(chosen->id, id, checkpointName));
      // The id is local to this step and is copied into the task; a reference would dangle by the
      // time the cleanups run. The task was pushed first and so runs last, after the tasks that
      // delete the backups read from the frozen files.
      cleanups.push_back({"checkpoint." + checkpointName, [&, id] {
                            const ProcessResult rm = runner.run(powerShellRequest(hyperv_scripts::removeCheckpoint(id)));
                            if (!rm.started() || rm.exitCode != 0) {
                              throw StateError("Remove-VMSnapshot failed: exit=" + std::to_string(rm.exitCode) +
                                               " stderr=" + (rm.started() ? trimmed(rm.err) : rm.startError.value_or("")));
                            }
                            // Reached only when the removal succeeded. If it failed, the
                            // checkpoint stays on record.
                            registry.forget(id);
                          }});
    }));
    if (!passed()) return;

    steps.push_back(step("hyperv.prepareBackend", [&] {
      std::uint64_t diskBytes = 0;
      for (const HypervDiskInfo& d : chosen->disks) diskBytes += d.sizeBytes > 0 ? static_cast<std::uint64_t>(d.sizeBytes) : 0;
      // The destination holds the disks once more, the restores twice.
      const std::uint64_t needed = 2 * diskBytes + kGiB;
      // Copies of the disks that killed self-tests left go before the room is judged.
      removeDeadSelftestFolders(std::cerr);
      const fs::path temp = fs::temp_directory_path();
      // Free space that can't be determined does not stop the run; only a known value below the
      // need does.
      if (std::optional<std::uint64_t> free = hostFs.freeBytes(temp.string()); free && *free < needed) {
        throw StateError("not enough free space in " + temp.string() + ": " + std::to_string(*free) + " bytes (" +
                         gib(*free) + ") free, " + std::to_string(needed) + " bytes (" + gib(needed) +
                         ") needed — twice the VM's disks (" + std::to_string(diskBytes) + " bytes) plus 1 GiB");
      }
      storageDir = makeSelftestFolder("hv_store");
      cleanups.push_back({"tempStorageDir", [&] { removeFolder(storageDir, "temp storage dir"); }});
      const std::int64_t ms = nowMs();
      // The millisecond stamp in the id keeps this run's reference checkpoints apart from those of
      // real backup sets, which the sweep after the full backup depends on. The set is built as
      // disabled and lives in this function only.
      testSet = BackupSet(BackupSetFields{
          .id = "selftest-hyperv-" + std::to_string(ms),
          .name = "selftest-hyperv",
          .backupType = "hyperv",
          .typeMetadata = Json{{"vm_id", chosen->id},
                               {"vm_names", Json::array({chosen->name})},
                               {"backup_kind_schedule", "incremental_chain"},
                               {"synthetic_full_on_chain_cap", true}},
          .enabled = false,
          .destinations = {DestinationConfig(BackupDestination::localPc, storageDir.string())}});
      // The one backend object that the backups, the manifest read-back, the chunk counts and the
      // restores share, so they work on the same store.
      backend = backendForDestination(testSet->destinations().front());
      HypervBackupOptions options;
      options.destinationId = "local_pc";
      const HypervVmInfo frozen = *chosen;
      // The VM's state as it is now, with the disk files as enumerated before
      // the checkpoint: those are frozen, the VM writes on into new files.
      options.describeVm = [this_runner = &runner, frozen](const std::string& id) -> std::optional<HypervVmInfo> {
        std::ostringstream diag;
        std::optional<HypervVmInfo> fresh = HypervDetectionService(*this_runner, diag).describeVm(id);
        if (fresh) fresh->disks = frozen.disks;
        return fresh;
      };
      // The 2 is the chain cap. The full at index 0 and the incremental at index 1 fill the chain,
      // so the third run on this same runner starts a new one.
      backupRunner = std::make_unique<HypervBackupRunner>("selftest", *testSet, backend, std::vector<HypervVmInfo>{*chosen},
                                                          2, 1, 1, options);
    }));
    if (!passed()) return;

    steps.push_back(step("hyperv.fullBackup", [&] {
      const RunnerResult r = backupRunner->run(BackupKind::full);
      if (!r.success) throw StateError("full backup reported failure: " + errorText(r));
      if (r.manifestKey.empty()) throw StateError("full backup produced no manifest key");
      // Kept before the read-back: if reading the manifest fails, the incremental step still has
      // its root to chain off, while the manifest check and the restore, which need fullInfo,
      // skip.
      fullKey = r.manifestKey;
      cleanups.push_back({"sweep.referenceCheckpoints", [&] {
                            // The name pattern holds this run's set id, so for id
                            // selftest-hyperv-1000 it matches
                            // Corvane-Reference-selftest-hyperv-1000-* and leaves the VM's other
                            // checkpoints alone. Finding none is not an error.
                            const std::string script =
                                "Get-VMSnapshot -VMName " + psQuote(chosen->name) +
                                " -ErrorAction SilentlyContinue | Where-Object { $_.Name -like " +
                                psQuote("Corvane-Reference-" + testSet->id() + "-*") +
                                " } | Remove-VMSnapshot -ErrorAction SilentlyContinue";
                            const ProcessResult rm = runner.run(powerShellRequest(script));
                            if (!rm.started() || rm.exitCode != 0) {
                              throw StateError("reference-checkpoint sweep failed: exit=" + std::to_string(rm.exitCode) +
                                               " stderr=" + (rm.started() ? trimmed(rm.err) : rm.startError.value_or("")));
                            }
                          }});
      fullInfo = readBack(fullKey);
    }));

    // A full backup is the root of a chain, which shows in three values: kind full, index 0 and no
    // parent. The restore needs at least one entry in vms[] besides.
    steps.push_back(step("hyperv.verifyManifest", [&] {
      if (!fullInfo) throw SelftestSkip("prerequisite hyperv.fullBackup did not complete — manifest verification skipped");
      const Json& m = fullInfo->manifest;
      if (!textIs(m, "backup_kind", "full")) throw StateError("expected backup_kind=full, got " + valueText(m, "backup_kind"));
      if (!integerIs(m, "chain_index", 0)) {
        throw StateError("expected chain_index=0 for full, got " + valueText(m, "chain_index"));
      }
      if (!isNullOrAbsent(m, "parent_manifest_id")) {
        throw StateError("expected parent_manifest_id=null for full, got " + valueText(m, "parent_manifest_id"));
      }
      if (!m.contains("vms") || !m["vms"].is_array() || m["vms"].empty()) throw StateError("manifest carries no vms[]");
    }));

    steps.push_back(step("hyperv.incrementalBackup", [&] {
      if (fullKey.empty()) {
        throw SelftestSkip("prerequisite hyperv.fullBackup did not complete — incremental cannot chain off a missing root");
      }
      const RunnerResult r = backupRunner->run(BackupKind::incremental);
      if (!r.success) throw StateError("incremental backup reported failure: " + errorText(r));
      if (r.manifestKey.empty()) throw StateError("incremental backup produced no manifest key");
      // Stored before the checks below, so a wrong value in the manifest fails this step but still
      // lets the promotion and the restore use the backup.
      incrementalInfo = readBack(r.manifestKey);
      const Json& m = incrementalInfo->manifest;
      if (!textIs(m, "backup_kind", "incremental")) {
        throw StateError("expected backup_kind=incremental, got " + valueText(m, "backup_kind"));
      }
      if (!integerIs(m, "chain_index", 1)) {
        throw StateError("expected chain_index=1 for first incremental, got " + valueText(m, "chain_index"));
      }
      // The parent is named by its manifest key, so it must equal the key the full backup
      // returned; this ties the incremental to this run's root.
      if (!textIs(m, "parent_manifest_id", fullKey)) {
        throw StateError("expected parent_manifest_id=" + fullKey + ", got " + valueText(m, "parent_manifest_id"));
      }
    }));

    // Asks for a plain incremental on a chain that is already full and checks what the runner made
    // of it: a new root, put together from chunks the store already has.
    steps.push_back(step("hyperv.chainPromotion", [&] {
      if (!incrementalInfo) throw SelftestSkip("incremental backup did not complete — promotion not exercised");
      const std::int64_t before = distinctChunks();
      const RunnerResult r = backupRunner->run(BackupKind::incremental);
      if (!r.success) throw StateError("chain promotion reported failure: " + errorText(r));
      // At the cap the run stores the new chain's synthetic full and then
      // captures the VM as its index 1: the promoted root is that entry's parent.
      ManifestInfo promoted = readBack(r.manifestKey);
      // Follows the parent link one step. If the run's own manifest is already a full it is
      // checked as it is; an incremental without a parent stays in place and fails the kind check
      // below.
      if (textIs(promoted.manifest, "backup_kind", "incremental") && promoted.manifest.contains("parent_manifest_id") &&
          promoted.manifest["parent_manifest_id"].is_string()) {
        promoted = readBack(promoted.manifest["parent_manifest_id"].get<std::string>());
      }
      const Json& m = promoted.manifest;
      if (!textIs(m, "backup_kind", "full")) {
        throw StateError("expected backup_kind=full after promotion, got " + valueText(m, "backup_kind"));
      }
      if (!integerIs(m, "chain_index", 0)) {
        throw StateError("expected chain_index=0 for promoted root, got " + valueText(m, "chain_index"));
      }
      if (!isNullOrAbsent(m, "parent_manifest_id")) {
        throw StateError("expected parent_manifest_id=null on promoted root, got " + valueText(m, "parent_manifest_id"));
      }
      // The name is optional: absent, null or empty passes. A name that is present must contain
      // "-synthetic-", which tells the promoted root from one made by an ordinary full capture.
      if (auto ref = m.find("reference_checkpoint"); ref != m.end() && ref->is_string() && !ref->get<std::string>().empty() &&
                                                     ref->get<std::string>().find("-synthetic-") == std::string::npos) {
        throw StateError("expected synthetic reference checkpoint name, got " + ref->get<std::string>());
      }
      // The synthetic full reuses stored chunks and the index 1 capture reads the same frozen
      // disks, so the count must not grow. 1200 before and 1200 after passes; 1203 after fails and
      // reports 3 new chunks.
      const std::int64_t after = distinctChunks();
      if (after > before) {
        throw StateError("chain promotion uploaded " + std::to_string(after - before) +
                         " NEW chunks (FastCDC should have deduped everything): before=" + std::to_string(before) +
                         " after=" + std::to_string(after));
      }
    }));

    steps.push_back(step("hyperv.restore", [&] {
      if (!fullInfo) throw SelftestSkip("prerequisite hyperv.fullBackup did not complete — nothing to restore");
      const fs::path folder = makeSelftestFolder("hv_restore");
      // The folder is local to this step, so the task keeps its own copy.
      cleanups.push_back({"tempRestoreDir", [&, folder] { removeFolder(folder, "temp restore dir"); }});
      // Holds pointers into fullInfo and incrementalInfo, which must not be reset or assigned
      // again while the loop below runs.
      std::vector<std::pair<std::string, const ManifestInfo*>> points = {{"full", &*fullInfo}};
      if (incrementalInfo) points.push_back({"incremental", &*incrementalInfo});
      HypervRestoreOptions options;
      options.keys = &keys;
      for (const auto& [label, info] : points) {
        // The label becomes a subfolder, so the two restores of the same VM, with the same disks,
        // do not write over each other.
        HypervRestoreRunner restorer(*info, (folder / label).string(), backend, options);
        // Kept before the checks below, so the comparison step also sees a restore that reported a
        // failure and can name the disk concerned.
        restores.push_back(restorer.restore({chosen->name}));
        const HypervRestoreResult& r = restores.back();
        if (!r.success && !r.vmReports.empty()) {
          throw StateError("restore reported failure for VM \"" + chosen->name + "\" — see " + r.logPath +
                           " for details");
        }
        // Without this check a restore that yielded no report would give the comparison step
        // nothing to loop over, and that step would pass without having compared a disk.
        if (r.vmReports.empty()) throw StateError("restore produced no per-VM reports");
      }
    }));

    steps.push_back(step("hyperv.compareVhdx", [&] {
      if (restores.empty()) throw SelftestSkip("prerequisite hyperv.restore did not complete — nothing to byte-compare");
      for (const HypervRestoreResult& r : restores) {
        for (const HypervVmRestoreReport& vm : r.vmReports) {
          // Disks match by position: the restore point lists the VM's disks
          // in the order they were enumerated, whatever their names.
          for (std::size_t i = 0; i < vm.disks.size(); ++i) {
            const HypervDiskRestoreReport& d = vm.disks[i];
            // Checked before the output path is used: the error the restore recorded says more
            // than a missing or differing file would.
            if (!d.ok) throw StateError("restore reported disk failure for " + d.fileName + ": " + d.error.value_or(""));
            // Guards the index into the source disks, which is taken from the restored list and
            // could run past their end.
            if (i >= chosen->disks.size()) {
              throw StateError("restored disk " + d.fileName + " has no matching source disk on VM " + chosen->name);
            }
            // The source is the file enumerated before the checkpoint, the same one the backups
            // read, so writes the running VM made since then do not show up as differences.
            byteCompareVhdx(d.outputPath, hostFs.map(chosen->disks[i].path).string());
          }
        }
      }
    }));
  };

  auto runCleanups = [&] {
    // Runs in reverse order of registration: restore folder, reference checkpoints, storage folder
    // and last the self-test checkpoint. Tasks whose set-up was not reached are not in the list.
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) steps.push_back(step("cleanup." + it->name, it->action));
    cleanups.clear();
  };
  try {
    body();
  } catch (...) {
    // An exception that leaves the body still gets the undo tasks run before it goes on to the
    // caller. The steps gathered so far are lost with it, but the checkpoint and folders are not
    // simply left behind.
    runCleanups();
    throw;
  }
  // The normal way out, also taken when the body returned early, so a run that stopped after the
  // checkpoint step still has its checkpoint removal attempted and reported.
  runCleanups();
  return result;
}

}  // namespace corvane
