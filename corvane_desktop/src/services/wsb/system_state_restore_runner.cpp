#include "services/wsb/system_state_restore_runner.h"

#include <algorithm>
#include <chrono>
#include <regex>

#include "common/errors.h"
#include "common/time_format.h"
#include "runtime/run_log.h"
#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/wsb/bmr_detection_service.h"
#include "services/wsb/image_backup_run.h"
#include "services/wsb/image_tree_paths.h"
#include "services/wsb/private_staging.h"
#include "services/wsb/wbadmin_output.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"
#include "winhost/windows_tools.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string textAt(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

SystemStateRestoreRunner::SystemStateRestoreRunner(ManifestInfo manifest, ImageRestoreOptions options)
    : manifest_(std::move(manifest)), options_(std::move(options)) {}

SystemStateRestoreResult SystemStateRestoreRunner::restore(
    const std::optional<CancellationToken>& cancelToken,
    const std::function<void(const SystemStateRestoreProgress&)>& onProgress) {
  const Json& m = manifest_.manifest;
  const std::string setId = manifest_.backupSet.id().empty() ? manifest_.backupSetId : manifest_.backupSet.id();
  RunLogger log = RunLogger::open("restore-" + setId);
  auto refuse = [&log](const std::string& logLine, const std::string& message) -> SystemStateRestoreResult {
    log.error(logLine);
    log.close();
    throw StateError(message);
  };
  std::shared_ptr<BackupBackend> backend;
  try {
    backend = restoreBackendFor(manifest_, options_);
  } catch (...) {
    log.close();
    throw;
  }
  std::string userId = textAt(m, "user_id");
  if (userId.empty()) userId = "local-user";
  const std::string prefix = manifest_.storagePrefix.value_or("");
  if (!isSafeStoragePrefix(prefix)) {
    return refuse("refusing manifest with suspicious storage_prefix: " + prefix,
                  "Manifest storage_prefix contains characters that look like path injection — refusing to restore. "
                  "Prefix: " + prefix);
  }
  EncryptionKeyService& keys = options_.keys ? *options_.keys : EncryptionKeyService::instance();
  RestoreDecryptPlan plan = planDecryptFromManifest(m, keys);
  if (plan.error || plan.needsCrossMachineImport) {
    const std::string reason = plan.error.value_or(kCrossMachineImportMessage);
    return refuse("refusing to restore: " + reason, reason);
  }
  const Json meta = m.is_object() && m.contains("system_state_meta") && m["system_state_meta"].is_object()
                        ? m["system_state_meta"]
                        : Json::object();
  const std::string versionId = textAt(meta, "version_id");
  if (versionId.empty()) {
    return refuse("manifest is missing system_state_meta.version_id",
                  "Manifest is missing system_state_meta.version_id — wbadmin systemstaterecovery cannot run without "
                  "it. The backup may have been recorded by an older runner; re-run the backup.");
  }
  if (!isStrictVersionId(versionId)) {
    return refuse("refusing manifest with malformed version_id: " + versionId,
                  "Manifest version_id \"" + versionId +
                      "\" does not match the expected wbadmin format MM/DD/YYYY-HH:MM. Refusing to invoke recovery.");
  }
  // wbadmin recovers only this machine's System State: another computer's
  // restore point is refused before anything is downloaded.
  std::string computer = textAt(meta, "computer_name");
  if (computer.empty()) computer = textAt(m, "computer_name");
  const std::string thisComputer = wsbComputerName();
  if (computer.empty() || lower(computer) != lower(thisComputer)) {
    return refuse("refusing restore point of computer \"" + computer + "\" on \"" + thisComputer + "\"",
                  "This System State backup was made on \"" + computer + "\", not on this computer (\"" +
                      thisComputer + "\"). A System State can only be restored to the machine it came from.");
  }
  const HostFs ownFs;
  const HostFs& hostFs = options_.hostFs ? *options_.hostFs : ownFs;
  std::string drive = wsbSystemDrive();
  while (!drive.empty() && (drive.back() == '\\' || drive.back() == '/')) drive.pop_back();
  const std::string rootTreeDisplay = drive + "\\WindowsImageBackup";
  const fs::path rootTree = hostFs.map(rootTreeDisplay);
  if (entryExists(rootTree)) {
    return refuse("refusing: " + rootTreeDisplay + " exists already",
                  rootTreeDisplay + " exists already; wbadmin would mix it with the restored tree. Move it away and "
                                    "retry.");
  }

  const std::vector<TreeEntry> entries = treeEntriesOf(m);
  std::int64_t chunkTotal = 0;
  for (const TreeEntry& e : entries) chunkTotal += static_cast<std::int64_t>(e.chunkHashes.size());
  log.phase("start", {{"manifest_key", manifest_.key},
                      {"file_count", static_cast<std::int64_t>(entries.size())},
                      {"chunk_total", chunkTotal},
                      {"version_id", versionId}});

  std::optional<Bytes> key = plan.encryptor ? std::optional<Bytes>(plan.encryptor->keyBytes()) : std::nullopt;
  const PackKeyTag tag = PackKeyTag::forRun(key ? &*key : nullptr);
  std::unique_ptr<RestoreDecryptWorkerPool> pool = RestoreDecryptWorkerPool::trySpawn(key, options_.decryptWorkerBody);
  if (key) secureZero(*key);

  SystemStateRestoreResult result;
  result.logPath = log.path();
  std::optional<PrivateStaging> staging;
  bool treeAtRoot = false;
  // A failed restore keeps its tree private, inside the staging folder.
  auto takeTreeBack = [&] {
    if (!treeAtRoot) return;
    std::error_code ec;
    fs::rename(rootTree, staging->path() / "WindowsImageBackup", ec);
    if (ec) log.error("could not move " + rootTreeDisplay + " back into the staging folder: " + ec.message());
    else treeAtRoot = false;
  };
  auto finish = [&] {
    if (pool) {
      if (cancelToken && cancelToken->isCancelled()) pool->cancelAll();
      pool->shutdownAll();
    }
    log.close();
  };
  std::int64_t chunksDone = 0;
  try {
    ChunkResolver catalog(backend, setId, userId);
    catalog.loadCatalogForRestore(tag);
    staging = PrivateStaging::create(hostFs.map(drive + "\\"), drive + "\\", {"Corvane", "sysstate-restore"},
                                     sanitizeForFilename(setId) + "-" +
                                         std::to_string(epochMillis(std::chrono::system_clock::now())));
    result.stagingPath = staging->displayPath();
    log.info("staging_path created=" + staging->displayPath());
    const auto count = static_cast<std::int64_t>(entries.size());
    if (count == 0) throw StateError("Manifest lists no files — nothing to recover. Re-run the backup.");
    for (std::int64_t i = 0; i < count; ++i) {
      const TreeEntry& e = entries[static_cast<std::size_t>(i)];
      if (cancelToken) cancelToken->throwIfCancelled();
      switch (entryProblem(e)) {
        case EntryProblem::unsafePath:
          throw StateError("Manifest entry has unsafe relative_path \"" + e.relativePath + "\" — refusing to restore.");
        case EntryProblem::noChunks:
          throw StateError("Manifest entry \"" + e.relativePath +
                           "\" has no chunk_hashes — restore cannot reassemble it. Re-run the backup.");
        case EntryProblem::countMismatch:
          throw StateError("Manifest entry \"" + e.relativePath + "\" is inconsistent: chunk_count=" +
                           std::to_string(*e.chunkCount) + " but chunk_hashes contains " +
                           std::to_string(e.chunkHashes.size()) + ". The backup may have been truncated — re-run it.");
        case EntryProblem::none:
          break;
      }
      const std::int64_t expected = e.sizeBytes.value_or(0);
      log.phase("file", {{"relative_path", e.relativePath},
                         {"index", i + 1},
                         {"of", count},
                         {"expected_bytes", expected},
                         {"chunk_count", static_cast<std::int64_t>(e.chunkHashes.size())}});
      const std::int64_t written = reassembleFile(
          cancelToken, pool.get(), plan.encryptor.get(), e.chunkHashes, log,
          [&](std::int64_t) {
            ++chunksDone;
            if (onProgress) onProgress({"reassembling", e.relativePath, chunksDone, chunkTotal});
          },
          staging->path() / fs::path(e.relativePath), catalog);
      if (expected > 0 && written != expected) {
        throw StateError("Reassembled " + e.relativePath + " is " + std::to_string(written) +
                         " bytes; manifest expected " + std::to_string(expected));
      }
      log.info("reassembled path=" + e.relativePath + " bytes=" + std::to_string(written) +
               " expected=" + std::to_string(expected));
    }

    if (onProgress) onProgress({"wbadmin", "wbadmin start systemstaterecovery", chunksDone, chunkTotal});
    log.phase("wbadmin", {{"version_id", versionId}, {"staging_path", staging->displayPath()}});
    // wbadmin finds a tree at a volume's root only; the folder moves there
    // with its private permissions.
    fs::rename(staging->path() / "WindowsImageBackup", rootTree);
    treeAtRoot = true;
    std::optional<RealProcessRunner> ownRunner;
    ProcessRunner& runner = options_.processRunner ? *options_.processRunner : ownRunner.emplace(hostFs);
    ProcessRequest request;
    request.program = windows_tools::kWbadmin;
    request.args = {"start", "systemstaterecovery", "-version:" + versionId, "-backupTarget:" + drive,
                    "-machine:" + computer, "-quiet"};
    const auto t0 = std::chrono::steady_clock::now();
    const ProcessResult r = runner.run(request);
    if (!r.started()) {
      log.cmd(windows_tools::kWbadmin, request.args, {.durationMs = millisecondsSince(t0), .stderrText = *r.startError});
      log.error("wbadmin recovery threw: " + *r.startError);
      throw StateError(*r.startError);
    }
    log.cmd(windows_tools::kWbadmin, request.args,
            {.exitCode = r.exitCode, .durationMs = millisecondsSince(t0), .stdoutSnippet = r.out, .stderrText = r.err});
    if (r.exitCode != 0 || r.timedOut) {
      throw StateError("wbadmin systemstaterecovery exit=" + std::to_string(r.exitCode) + ": " +
                       (r.err.empty() ? r.out : r.err));
    }
    log.phase("done", {{"files_restored", count}, {"reboot_required", true}});
    result.success = true;
    result.filesRestored = count;
    result.rebootRequired = true;
    std::error_code ec;
    fs::remove_all(rootTree, ec);
    treeAtRoot = false;
    if (std::optional<std::string> error = staging->remove(); error || ec) {
      log.error("failed to delete staging " + staging->displayPath() + ": " + error.value_or(ec.message()) +
                " — this directory may need manual cleanup");
    } else {
      log.info("staging_cleanup deleted=" + staging->displayPath());
    }
  } catch (const BackupCancelledException&) {
    takeTreeBack();
    if (staging) log.info("staging_retained path=" + staging->displayPath() + " (failure — left in place for diagnostics)");
    finish();
    throw;
  } catch (const std::exception& ex) {
    takeTreeBack();
    log.error(std::string("restore failed: ") + ex.what());
    if (staging) log.info("staging_retained path=" + staging->displayPath() + " (failure — left in place for diagnostics)");
    result.success = false;
    result.filesRestored = 0;
    result.rebootRequired = false;
    result.error = ex.what();
  }
  finish();
  return result;
}

}  // namespace corvane
