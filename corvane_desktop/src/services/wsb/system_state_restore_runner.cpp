/*
 * Restores a System State backup by rebuilding its WindowsImageBackup tree on the system drive and
 * running wbadmin on it. SystemStateRecovery holds the state of one restore, and its phases must
 * run in the order restore calls them, since each uses what earlier ones stored. The first phases
 * only check and refuse by throwing; after them a failure becomes a result, while a cancellation
 * is thrown on to the caller. The tree is built in a private staging folder, moved to the drive's
 * root for wbadmin, and moved back if the run doesn't succeed.
 */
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
#include "services/restore/chunk_body_opener.h"
#include "services/wsb/bmr_detection_service.h"
#include "services/wsb/image_backup_run.h"
#include "services/wsb/image_restore_refusals.h"
#include "services/wsb/image_tree_paths.h"
#include "services/wsb/private_staging.h"
#include "services/wsb/staging_leftovers.h"
#include "services/wsb/wbadmin_output.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"
#include "winhost/windows_tools.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A missing key, a value that isn't text and a parent that isn't an object all give an empty
// string, which callers treat as absent.
std::string textAt(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

std::string lower(std::string s) {
  // The unsigned char matters: tolower is undefined for negative values, which bytes above 127 can
  // be when char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One System State recovery, from its run log opened to its result, a method
// per phase; SystemStateRestoreRunner::restore calls them in order.
class SystemStateRecovery {
 public:
  // Keeps references to all four arguments, so they must outlive this object. The run log is
  // opened here, which lets the refusals that follow be logged.
  SystemStateRecovery(const ManifestInfo& manifest, const ImageRestoreOptions& options,
                      const std::optional<CancellationToken>& cancelToken,
                      const std::function<void(const SystemStateRestoreProgress&)>& onProgress)
      : manifest_(manifest),
        options_(options),
        cancelToken_(cancelToken),
        onProgress_(onProgress),
        m_(manifest.manifest),
        setId_(manifest.backupSet.id().empty() ? manifest.backupSetId : manifest.backupSet.id()),
        log_(RunLogger::open("restore-" + setId_)),
        hostFs_(options.hostFs ? *options.hostFs : ownFs_) {}

  // The backend the restore point is read from.
  void openBackend() { backend_ = openImageRestoreBackend(manifest_, options_, log_); }

  void checkStoragePrefix() { refuseUnsafeStoragePrefix(manifest_, log_); }

  void planDecryption() { plan_ = planImageRestoreDecryption(m_, options_, log_); }

  // The wbadmin version identifier, present and in wbadmin's format.
  void checkVersionId() {
    const Json& m = m_;
    meta_ = m.is_object() && m.contains("system_state_meta") && m["system_state_meta"].is_object()
                ? m["system_state_meta"]
                : Json::object();
    // The id ends up in wbadmin's -version: argument, so it has to be present and pass the strict
    // format check before any later phase uses it.
    versionId_ = textAt(meta_, "version_id");
    if (versionId_.empty()) {
      refuse("manifest is missing system_state_meta.version_id",
             "Manifest is missing system_state_meta.version_id — wbadmin systemstaterecovery cannot run without "
             "it. The backup may have been recorded by an older runner; re-run the backup.");
    }
    if (!isStrictVersionId(versionId_)) {
      refuse("refusing manifest with malformed version_id: " + versionId_,
             "Manifest version_id \"" + versionId_ +
                 "\" does not match the expected wbadmin format MM/DD/YYYY-HH:MM. Refusing to invoke recovery.");
    }
  }

  // wbadmin recovers only this machine's System State: another computer's
  // restore point is refused before anything is downloaded.
  void checkComputer() {
    // The name in system_state_meta wins; the manifest's top-level name is the fallback. It is
    // kept as written, because runWbadmin passes it on as -machine:.
    computer_ = textAt(meta_, "computer_name");
    if (computer_.empty()) computer_ = textAt(m_, "computer_name");
    const std::string thisComputer = wsbComputerName();
    // An unknown computer is refused like a wrong one. Case doesn't count, so "SRV01" matches
    // "srv01".
    if (computer_.empty() || lower(computer_) != lower(thisComputer)) {
      refuse("refusing restore point of computer \"" + computer_ + "\" on \"" + thisComputer + "\"",
             "This System State backup was made on \"" + computer_ + "\", not on this computer (\"" + thisComputer +
                 "\"). A System State can only be restored to the machine it came from.");
    }
  }

  // No WindowsImageBackup folder at the system drive's root already, once
  // the leftovers of earlier restores are gone: the folders of restores
  // that failed or were killed, and a tree such a restore moved to the root.
  void checkRootTree() {
    // Trailing separators go, so "C:\" becomes "C:". The paths built from it then have a single
    // backslash, and -backupTarget: gets the bare drive.
    drive_ = wsbSystemDrive();
    while (!drive_.empty() && (drive_.back() == '\\' || drive_.back() == '/')) drive_.pop_back();
    rootTreeDisplay_ = drive_ + "\\WindowsImageBackup";
    // Two forms of one place: the display form is for messages, the mapped path for file
    // operations.
    rootTree_ = hostFs_.map(rootTreeDisplay_);
    // A failed search is only logged, since the check below still refuses if a tree is left at the
    // root.
    try {
      removeRestoreLeftovers(hostFs_.map(drive_ + "\\"), drive_ + "\\", "sysstate-restore", log_);
    } catch (const std::exception& e) {
      log_.error(std::string("staging_leftover search on ") + drive_ + " failed: " + e.what());
    }
    if (entryExists(rootTree_)) {
      refuse("refusing: " + rootTreeDisplay_ + " exists already",
             rootTreeDisplay_ + " exists already; wbadmin would mix it with the restored tree. Move it away and "
                                "retry.");
    }
  }

  // The start into the log, and the decrypt workers.
  void start() {
    entries_ = treeEntriesOf(m_);
    // Counts references to chunks, not distinct chunks: a hash listed in two files counts twice,
    // as it does in chunksDone_.
    for (const TreeEntry& e : entries_) chunkTotal_ += static_cast<std::int64_t>(e.chunkHashes.size());
    log_.phase("start", {{"manifest_key", manifest_.key},
                         {"file_count", static_cast<std::int64_t>(entries_.size())},
                         {"chunk_total", chunkTotal_},
                         {"version_id", versionId_}});

    // Empty when the plan has no encryptor; the tag is then made from a null key. This working
    // copy is wiped as soon as the tag, the workers and the opener are set up.
    std::optional<Bytes> key = plan_.encryptor ? std::optional<Bytes>(plan_.encryptor->keyBytes()) : std::nullopt;
    tag_ = PackKeyTag::forRun(key ? &*key : nullptr);
    pool_ = RestoreDecryptWorkerPool::trySpawn(key, options_.decryptWorkerBody);
    bodies_ = std::make_unique<ChunkBodyOpener>(pool_.get(), plan_);
    if (key) secureZero(*key);

    // Set before the phases that can fail, so a failed result also tells where its log is.
    result_.logPath = log_.path();
  }

  void loadCatalog() {
    std::string userId = textAt(m_, "user_id");
    if (userId.empty()) userId = "local-user";
    // Needs backend_ from openBackend and tag_ from start, so both must have run.
    catalog_ = std::make_unique<ChunkResolver>(backend_, setId_, userId);
    catalog_->loadCatalogForRestore(*tag_);
  }

  // The private staging folder the tree is rebuilt in.
  void createStaging() {
    // The leaf joins the set id and the time in milliseconds, which keeps restores of the same set
    // apart; create refuses a leaf that exists already.
    staging_ = PrivateStaging::create(hostFs_.map(drive_ + "\\"), drive_ + "\\", {"Corvane", "sysstate-restore"},
                                      sanitizeForFilename(setId_) + "-" +
                                          std::to_string(epochMillis(std::chrono::system_clock::now())));
    // Recorded as soon as the folder exists, so a later failure still reports where the kept files
    // are.
    result_.stagingPath = staging_->displayPath();
    log_.info("staging_path created=" + staging_->displayPath());
    try {
      markStagingWriter(staging_->path());
    } catch (const std::exception& e) {
      // Only a restore that dies needs the mark; this one still cleans up.
      log_.error(std::string("staging folder not marked as this restore's: ") + e.what());
    }
  }

  // Every entry rebuilt in the staging folder; any problem ends the restore.
  void reassembleFiles() {
    const auto count = static_cast<std::int64_t>(entries_.size());
    // An empty list is an error here, because nothing would be written for runWbadmin to move to
    // the root.
    if (count == 0) throw StateError("Manifest lists no files — nothing to recover. Re-run the backup.");
    for (std::int64_t i = 0; i < count; ++i) {
      const TreeEntry& e = entries_[static_cast<std::size_t>(i)];
      // Cancellation is looked at before each file, and the token also goes to reassembleFile for
      // the work within one.
      if (cancelToken_) cancelToken_->throwIfCancelled();
      // Runs before the relative path is joined to the staging folder, so an entry with an unsafe
      // path is refused before anything is written for it. The whole restore stops at the first
      // bad entry, as a partial tree is no use to wbadmin.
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
      // A size the manifest doesn't give is taken as 0, which turns off the length check after
      // writing.
      const std::int64_t expected = e.sizeBytes.value_or(0);
      log_.phase("file", {{"relative_path", e.relativePath},
                          {"index", i + 1},
                          {"of", count},
                          {"expected_bytes", expected},
                          {"chunk_count", static_cast<std::int64_t>(e.chunkHashes.size())}});
      const std::int64_t written = reassembleFile(
          cancelToken_, *bodies_, e.chunkHashes, log_,
          [&](std::int64_t) {
            // Counts over the whole restore, not per file, to match chunkTotal_. The callback's
            // own argument isn't needed for that.
            ++chunksDone_;
            if (onProgress_) onProgress_({"reassembling", e.relativePath, chunksDone_, chunkTotal_});
          },
          staging_->path() / fs::path(e.relativePath), *catalog_);
      // With 4096 bytes expected and 4000 written the restore ends here, before wbadmin sees the
      // file.
      if (expected > 0 && written != expected) {
        throw StateError("Reassembled " + e.relativePath + " is " + std::to_string(written) +
                         " bytes; manifest expected " + std::to_string(expected));
      }
      log_.info("reassembled path=" + e.relativePath + " bytes=" + std::to_string(written) +
                " expected=" + std::to_string(expected));
    }
  }

  // The tree moved to the drive's root and wbadmin run on it.
  void runWbadmin() {
    if (onProgress_) onProgress_({"wbadmin", "wbadmin start systemstaterecovery", chunksDone_, chunkTotal_});
    log_.phase("wbadmin", {{"version_id", versionId_}, {"staging_path", staging_->displayPath()}});
    // wbadmin finds a tree at a volume's root only; the folder moves there
    // with its private permissions. Marked first: should this process die
    // before it takes the tree back, the next restore knows it for its own.
    try {
      markRestoreTreeMove(staging_->path(), staging_->path() / "WindowsImageBackup");
    } catch (const std::exception& e) {
      log_.error(std::string("root tree not marked as this restore's: ") + e.what());
    }
    // Staging lies on the same drive as the target, so this renames a folder and doesn't copy the
    // data. It throws if the entries produced no WindowsImageBackup folder in staging.
    fs::rename(staging_->path() / "WindowsImageBackup", rootTree_);
    // Set only once the rename has worked, so that takeTreeBack never moves a tree this restore
    // didn't put there.
    treeAtRoot_ = true;
    // Lives outside the conditional so that a runner made here lasts until the method returns.
    std::optional<RealProcessRunner> ownRunner;
    ProcessRunner& runner = options_.processRunner ? *options_.processRunner : ownRunner.emplace(hostFs_);
    ProcessRequest request;
    request.program = windows_tools::kWbadmin;
    // The version and the computer come from the checked manifest, and the target is the drive
    // whose root now holds the tree. With -quiet wbadmin doesn't stop to ask for confirmation,
    // which nobody could give here.
    request.args = {"start", "systemstaterecovery", "-version:" + versionId_, "-backupTarget:" + drive_,
                    "-machine:" + computer_, "-quiet"};
    const auto t0 = std::chrono::steady_clock::now();
    const ProcessResult r = runner.run(request);
    // A process that never started has an error text but no meaningful exit code, so it is logged
    // and thrown separately.
    if (!r.started()) {
      log_.cmd(windows_tools::kWbadmin, request.args, {.durationMs = millisecondsSince(t0), .stderrText = *r.startError});
      log_.error("wbadmin recovery threw: " + *r.startError);
      throw StateError(*r.startError);
    }
    log_.cmd(windows_tools::kWbadmin, request.args,
             {.exitCode = r.exitCode, .durationMs = millisecondsSince(t0), .stdoutSnippet = r.out, .stderrText = r.err});
    // A timeout fails the restore even with exit code 0. The message prefers the error output and
    // falls back to the normal output when that is empty.
    if (r.exitCode != 0 || r.timedOut) {
      throw StateError("wbadmin systemstaterecovery exit=" + std::to_string(r.exitCode) + ": " +
                       (r.err.empty() ? r.out : r.err));
    }
  }

  // The success into the result and the log, then the tree and the staging
  // folder removed.
  void succeed() {
    const auto count = static_cast<std::int64_t>(entries_.size());
    log_.phase("done", {{"files_restored", count}, {"reboot_required", true}});
    // The result is filled in before the cleanup. Recovery is already done by then, so a folder
    // that can't be deleted is logged and doesn't turn success into failure.
    result_.success = true;
    result_.filesRestored = count;
    result_.rebootRequired = true;
    std::error_code ec;
    fs::remove_all(rootTree_, ec);
    treeAtRoot_ = false;
    // Staging is removed even if deleting the root tree failed. Either error leads to the log
    // line, with the staging error shown first when both occurred.
    if (std::optional<std::string> error = staging_->remove(); error || ec) {
      log_.error("failed to delete staging " + staging_->displayPath() + ": " + error.value_or(ec.message()) +
                 " — this directory may need manual cleanup");
    } else {
      log_.info("staging_cleanup deleted=" + staging_->displayPath());
    }
  }

  // A cancellation: the tree back in the staging folder, which stays.
  void keepStagingOnCancel() {
    takeTreeBack();
    // Empty when the cancellation came before createStaging, for instance while the catalog was
    // loading; then there is nothing to keep.
    if (staging_) {
      markEnded();
      log_.info("staging_retained path=" + staging_->displayPath() + " (failure — left in place for diagnostics)");
    }
  }

  // A failure: the tree back in the staging folder, which stays, and the
  // error into the result.
  void fail(const std::exception& ex) {
    // The tree goes back first, so the folder named in the log and the result holds it again.
    takeTreeBack();
    log_.error(std::string("restore failed: ") + ex.what());
    if (staging_) {
      markEnded();
      log_.info("staging_retained path=" + staging_->displayPath() + " (failure — left in place for diagnostics)");
    }
    // Reset explicitly, because succeed sets these fields before its cleanup and an exception
    // after that point also lands here.
    result_.success = false;
    result_.filesRestored = 0;
    result_.rebootRequired = false;
    result_.error = ex.what();
  }

  // The decrypt workers shut down (cancelled first when the run was) and
  // the log closed.
  void finish() {
    // There may be no pool, either because none was spawned or because of the settings. After a
    // cancellation the workers are told to drop their work first, so the shutdown needn't wait for
    // it.
    if (pool_) {
      if (cancelToken_ && cancelToken_->isCancelled()) pool_->cancelAll();
      pool_->shutdownAll();
    }
    log_.close();
  }

  // Moves the result out, so it is called once, as the last step.
  SystemStateRestoreResult takeResult() { return std::move(result_); }

 private:
  // The refusing checks run before restore enters its try block, so finish is not reached for them
  // and the log has to be closed here.
  [[noreturn]] void refuse(const std::string& logLine, const std::string& message) {
    log_.error(logLine);
    log_.close();
    throw StateError(message);
  }

  // A failed restore keeps its tree private, inside the staging folder.
  void takeTreeBack() {
    // Does nothing unless this restore moved the tree, so the failure paths can call it at
    // whatever phase they were reached.
    if (!treeAtRoot_) return;
    std::error_code ec;
    fs::rename(rootTree_, staging_->path() / "WindowsImageBackup", ec);
    // If the move back fails, the flag and the mark both stay, which lets the next restore
    // recognise the tree at the root as a leftover.
    if (ec) {
      log_.error("could not move " + rootTreeDisplay_ + " back into the staging folder: " + ec.message());
      return;
    }
    treeAtRoot_ = false;
    unmarkRestoreTreeMove(staging_->path(), log_);
  }

  // The kept folder is for diagnosis only: the next restore removes it.
  void markEnded() {
    // Runs while another error is being handled, so its own failure is logged and doesn't replace
    // the original one.
    try {
      markRestoreEnded(staging_->path());
    } catch (const std::exception& e) {
      log_.error(std::string("staging folder not marked as ended: ") + e.what());
    }
  }

  const ManifestInfo& manifest_;
  const ImageRestoreOptions& options_;
  const std::optional<CancellationToken>& cancelToken_;
  const std::function<void(const SystemStateRestoreProgress&)>& onProgress_;
  const Json& m_;
  const std::string setId_;
  RunLogger log_;
  // Must stay declared before hostFs_, which may bind to it: members are initialised in the order
  // of declaration. For the same reason setId_ stands before log_, whose name is built from it.
  const HostFs ownFs_;
  const HostFs& hostFs_;
  std::shared_ptr<BackupBackend> backend_;
  RestoreDecryptPlan plan_;
  Json meta_;
  std::string versionId_;
  std::string computer_;
  std::string drive_;
  std::string rootTreeDisplay_;
  fs::path rootTree_;
  std::vector<TreeEntry> entries_;
  std::int64_t chunkTotal_ = 0;
  std::optional<PackKeyTag> tag_;
  // Declared before bodies_ and so destroyed after it, since the opener holds a plain pointer to
  // the pool.
  std::unique_ptr<RestoreDecryptWorkerPool> pool_;
  std::unique_ptr<ChunkBodyOpener> bodies_;  // over pool_
  SystemStateRestoreResult result_;
  std::unique_ptr<ChunkResolver> catalog_;
  // Empty until createStaging succeeds; the failure paths test it before they use the folder.
  std::optional<PrivateStaging> staging_;
  // True from the rename to the root until the tree is moved back or the restore has succeeded.
  bool treeAtRoot_ = false;
  std::int64_t chunksDone_ = 0;
};

}  // namespace

SystemStateRestoreRunner::SystemStateRestoreRunner(ManifestInfo manifest, ImageRestoreOptions options)
    : manifest_(std::move(manifest)), options_(std::move(options)) {}

SystemStateRestoreResult SystemStateRestoreRunner::restore(
    const std::optional<CancellationToken>& cancelToken,
    const std::function<void(const SystemStateRestoreProgress&)>& onProgress) {
  // The recovery refers to manifest_, options_ and the arguments without copying them; all of them
  // outlast this local.
  SystemStateRecovery run(manifest_, options_, cancelToken, onProgress);

  // Refusals, before anything is created or downloaded.
  run.openBackend();
  run.checkStoragePrefix();
  run.planDecryption();
  run.checkVersionId();
  run.checkComputer();
  run.checkRootTree();

  // Sets the tag, the chunk opener and the entry list that the phases in the try block rely on.
  run.start();
  try {
    run.loadCatalog();
    run.createStaging();
    run.reassembleFiles();
    run.runWbadmin();
    run.succeed();
  } catch (const BackupCancelledException&) {
    // Handled ahead of the general case, so the caller gets a cancellation as an exception and not
    // as a failed result. The workers and the log are closed before it is thrown on.
    run.keepStagingOnCancel();
    run.finish();
    throw;
  } catch (const std::exception& ex) {
    run.fail(ex);
  }
  // Reached after success and after a failure alike, so the workers stop and the log closes before
  // the result is handed over.
  run.finish();
  return run.takeResult();
}

}  // namespace corvane
