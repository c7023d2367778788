/*
 * Rebuilds the files of one image restore point in a target folder and reports on each.
 * BmrRestoreRunner::restore creates one BmrImageRestore per call and runs its phases in a fixed
 * order, since each phase uses fields that an earlier one filled. Phases that refuse a restore
 * come before anything is created in the target. Each entry goes from chunk hashes through the
 * catalog and the body opener into a partial file, which is renamed once complete. Entry failures
 * collect in result_.files, while a cancellation leaves through restore() after the workers and
 * the log are closed.
 */
#include "services/wsb/bmr_restore_runner.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>

#include "common/errors.h"
#include "common/time_format.h"
#include "platform/atomic_file.h"
#include "runtime/run_log.h"
#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_body_opener.h"
#include "services/wsb/image_restore_refusals.h"
#include "winhost/host_fs.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The first line of the instructions file: how a file the agent wrote is known.
constexpr const char* kInstructionsTitle = "Corvane — Bare-Metal Recovery Image";

// A string of nothing but whitespace comes back empty, which is what checkTargetFolder relies on.
// The cast to unsigned char is needed because std::isspace is undefined for negative values, and
// bytes above 127 are negative where char is signed.
std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// A manifest that is not an object, a missing key and a value of another type all give an empty
// string, so callers can chain fallbacks without catching anything. The contains test has to come
// before m[key], because m is const and a missing key cannot be added.
std::string textAt(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

// Elements that are not strings are left out and the rest are kept, so the result can be shorter
// than the array.
std::vector<std::string> listAt(const Json& m, const char* key) {
  std::vector<std::string> out;
  if (!m.is_object() || !m.contains(key) || !m[key].is_array()) return out;
  for (const Json& v : m[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// {"C:", "D:"} becomes "C:, D:".
std::string joinedOrNone(const std::vector<std::string>& items) {
  if (items.empty()) return "(none recorded)";
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, three more digits when the
// microseconds are not zero.
std::string displayTime(SystemTime t) {
  std::string iso = localIsoString(t);  // "YYYY-MM-DDTHH:MM:SS.mmm[uuu]"
  // The ten characters of the date fill indexes 0 to 9, so index 10 is the "T" between date and
  // time.
  if (iso.size() > 10) iso[10] = ' ';
  return iso;
}

// Pads to column 16 so the values line up: "  Set:" has 6 characters and gets ten spaces. A longer
// label would be kept whole, with no space after it.
std::string label(const std::string& l) {
  std::string out = "  " + l;
  while (out.size() < 16) out += ' ';
  return out;
}

// One bare-metal image restore, from its run log opened to its result, a
// method per phase; BmrRestoreRunner::restore calls them in order.
class BmrImageRestore {
 public:
  // The arguments are kept as references, so they must outlive this object; restore() ensures that
  // by keeping it as a local. The log is opened here, before the refusal checks, because those
  // checks write to it. The set id comes from the backup set and falls back to the manifest's own
  // field when that one is empty.
  BmrImageRestore(const ManifestInfo& manifest, const std::string& targetFolder, const ImageRestoreOptions& options,
                  const std::optional<CancellationToken>& cancelToken,
                  const std::function<void(const BmrRestoreProgress&)>& onProgress)
      : started_(std::chrono::steady_clock::now()),
        manifest_(manifest),
        targetFolder_(targetFolder),
        options_(options),
        cancelToken_(cancelToken),
        onProgress_(onProgress),
        m_(manifest.manifest),
        setId_(manifest.backupSet.id().empty() ? manifest.backupSetId : manifest.backupSet.id()),
        log_(RunLogger::open("restore-" + setId_)) {
    userId_ = textAt(m_, "user_id");
    // loadCatalog passes this id to the resolver, so a manifest without one still needs a value.
    if (userId_.empty()) userId_ = "local-user";
  }

  // The backend the restore point is read from.
  void openBackend() { backend_ = openImageRestoreBackend(manifest_, options_, log_); }

  void checkStoragePrefix() { refuseUnsafeStoragePrefix(manifest_, log_); }

  // Trims before testing, so a folder of only spaces is refused as well. The log is closed here
  // because restore() does not reach finish() when this raises.
  void checkTargetFolder() {
    if (trim(targetFolder_).empty()) {
      log_.close();
      throw StateError("targetFolder is empty — pick a destination folder for the reassembled BMR image (typically an "
                       "external USB drive).");
    }
  }

  // Must run before start(), which takes the key and the body opener's plan from plan_.
  void planDecryption() { plan_ = planImageRestoreDecryption(m_, options_, log_); }

  // The entries and their totals, the start into the log, and the decrypt
  // workers.
  void start() {
    const Json& m = m_;
    entries_ = treeEntriesOf(m);
    const Json meta = m.is_object() && m.contains("bmr_meta") && m["bmr_meta"].is_object() ? m["bmr_meta"] : Json::object();
    versionId_ = textAt(meta, "version_id");
    // The name in bmr_meta wins, then the one at the top level of the manifest, then "unknown".
    // The result is also printed in the wbadmin command of the instructions.
    computer_ = textAt(meta, "computer_name");
    if (computer_.empty()) computer_ = textAt(m, "computer_name");
    if (computer_.empty()) computer_ = "unknown";
    // These totals cover every entry, including ones reassembleFiles later skips, so chunksDone_
    // can end below chunkTotal_. An entry without a size adds 0 to the expected bytes.
    for (const TreeEntry& e : entries_) {
      chunkTotal_ += static_cast<std::int64_t>(e.chunkHashes.size());
      expectedBytes_ += e.sizeBytes.value_or(0);
    }
    // The caller's HostFs is used when there is one, otherwise a local default. Only the mapped
    // path is kept, while targetFolder_ stays as the user typed it for the log and the result.
    const HostFs ownFs;
    const HostFs& hostFs = options_.hostFs ? *options_.hostFs : ownFs;
    target_ = hostFs.map(trim(targetFolder_));
    log_.phase("start", {{"manifest_key", manifest_.key},
                         {"target_folder", targetFolder_},
                         {"file_count", static_cast<std::int64_t>(entries_.size())},
                         {"chunk_total", chunkTotal_},
                         {"expected_bytes", expectedBytes_},
                         {"computer_name", computer_},
                         {"version_id", versionId_}});

    // This local copy of the key has to last until the tag, the worker pool and the body opener
    // have been made, and is wiped right after. Without an encryptor there is no key, and the tag
    // is made from a null pointer.
    std::optional<Bytes> key = plan_.encryptor ? std::optional<Bytes>(plan_.encryptor->keyBytes()) : std::nullopt;
    tag_ = PackKeyTag::forRun(key ? &*key : nullptr);
    pool_ = RestoreDecryptWorkerPool::trySpawn(key, options_.decryptWorkerBody);
    // The opener gets a plain pointer to the pool, so pool_ must stay alive as long as bodies_ is
    // in use.
    bodies_ = std::make_unique<ChunkBodyOpener>(pool_.get(), plan_);
    if (key) secureZero(*key);
    result_.targetFolder = targetFolder_;
    result_.logPath = log_.path();
  }

  // Needs backend_ from openBackend() and tag_ from start(); dereferencing tag_ before start() has
  // run would be undefined.
  void loadCatalog() {
    catalog_ = std::make_unique<ChunkResolver>(backend_, setId_, userId_);
    catalog_->loadCatalogForRestore(*tag_);
  }

  // Runs after the refusals and the catalog load, so a failure in either does not leave a new
  // empty folder behind. A folder that already exists is not an error.
  void createTargetFolder() { fs::create_directories(target_); }

  // Every entry rebuilt in the target folder; an entry that cannot be is
  // reported failed and the others still run. Raises the cancellation.
  void reassembleFiles() {
    // Unless the run is cancelled, each entry adds exactly one report, in manifest order, so
    // result_.files[i] belongs to entries_[i].
    const auto count = static_cast<std::int64_t>(entries_.size());
    for (std::int64_t i = 0; i < count; ++i) {
      const TreeEntry& e = entries_[static_cast<std::size_t>(i)];
      // Tested before each entry, so a cancelled run also stops between files and while it is
      // passing over bad entries.
      if (cancelToken_) cancelToken_->throwIfCancelled();
      switch (entryProblem(e)) {
        // An unsafe path has to be caught here, because reassembleEntry joins relativePath to the
        // target folder with no check of its own.
        case EntryProblem::unsafePath:
          result_.files.push_back({e.relativePath, false,
                                   "Manifest entry has unsafe relative_path \"" + e.relativePath + "\" — refusing to restore."});
          log_.error("unsafe relative_path \"" + e.relativePath + "\" — skipped for safety");
          continue;
        case EntryProblem::noChunks:
          result_.files.push_back({e.relativePath, false,
                                   std::string("Manifest entry has no chunk_hashes — cannot reassemble. Re-run the backup.")});
          log_.error("file skipped (no chunk hashes): " + e.relativePath);
          continue;
        case EntryProblem::countMismatch: {
          // Dereferencing chunkCount relies on entryProblem reporting a mismatch only when the
          // manifest declares a count.
          const std::string declared = std::to_string(*e.chunkCount), actual = std::to_string(e.chunkHashes.size());
          result_.files.push_back({e.relativePath, false,
                                   "Manifest entry is inconsistent: chunk_count=" + declared + " but chunk_hashes contains " +
                                       actual + ". The backup may have been truncated — re-run it."});
          log_.error("file skipped (count mismatch): " + e.relativePath + " declared=" + declared + " actual=" + actual);
          continue;
        }
        case EntryProblem::none:
          break;
      }
      reassembleEntry(e, i, count);
    }
  }

  // RESTORE_INSTRUCTIONS.txt beside the tree, once a file came back, written
  // whole or not at all (a full target must not leave an empty one that
  // makes the folder look complete); a failure to write it is only logged.
  // A file of that name the agent did not write is the user's and stays:
  // ours then goes beside it as RESTORE_INSTRUCTIONS-Corvane.txt.
  void writeInstructions() {
    // With no file restored, there is no image for the instructions to describe.
    if (result_.filesSucceeded() > 0) {
      std::string name = "RESTORE_INSTRUCTIONS.txt";
      if (const std::optional<Bytes> existing = readFileIfExists(target_ / name)) {
        // The first 64 bytes are enough to hold the title, and min keeps a shorter file from being
        // read past its end. An empty file does not start with the title, so it counts as the
        // user's and is kept.
        const std::string head(existing->begin(), existing->begin() + std::min<std::size_t>(existing->size(), 64));
        if (!head.starts_with(kInstructionsTitle)) {
          log_.info("instructions_kept path=" + name + " (not written by Corvane)");
          name = "RESTORE_INSTRUCTIONS-Corvane.txt";
        }
      }
      try {
        const std::string text = BmrRestoreRunner::instructionsText(
            manifest_.backupSetName, displayTime(manifest_.completedAt.time), computer_, listAt(m_, "critical_volumes"),
            versionId_, listAt(m_, "volumes_backed_up"), displayTime(std::chrono::system_clock::now()));
        writeFileAtomic(target_ / name, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // The path shown is built from what the user typed, not from the mapped target_.
        // "F:\restore" gains a separator before the file name, while "F:\" already ends in one.
        std::string display = trim(targetFolder_);
        if (!display.empty() && display.back() != '\\' && display.back() != '/') display += '\\';
        result_.instructionsPath = display + name;
        log_.info("instructions_written path=" + *result_.instructionsPath);
      } catch (const std::exception& ex) {
        log_.error(std::string("failed to write ") + name + ": " + ex.what());
      }
    }
  }

  // Whether every file came back, into the result and the log.
  void summarize() {
    // The test for an empty list is needed because a manifest with no entries has no failures
    // either, and would otherwise count as a success.
    result_.success = !result_.files.empty() && result_.filesFailed() == 0;
    log_.phase("done", {{"files_succeeded", result_.filesSucceeded()},
                        {"files_failed", result_.filesFailed()},
                        {"bytes_written", result_.bytesWritten},
                        {"instructions_path", result_.instructionsPath.value_or("")}});
  }

  // A failure other than the cancellation: no success, no instructions.
  void fail(const std::exception& ex) {
    // The per-file reports and the byte count gathered so far stay in the result. The instructions
    // path is dropped even if the file was already written.
    log_.error(std::string("restore failed: ") + ex.what());
    result_.success = false;
    result_.instructionsPath.reset();
  }

  // The decrypt workers shut down (cancelled first when the run was) and
  // the log closed.
  void finish() {
    // pool_ may be null, in which case there are no workers to stop.
    if (pool_) {
      if (cancelToken_ && cancelToken_->isCancelled()) pool_->cancelAll();
      pool_->shutdownAll();
    }
    log_.close();
  }

  // Moves the result out, so it has to be the last call on this object.
  BmrRestoreResult takeResult() { return std::move(result_); }

 private:
  // One entry rebuilt; any failure but the cancellation fails this entry
  // only. The file is written under a temporary name and moved to its own
  // only once whole, so a failure (a full target, a chunk that cannot be
  // read) leaves nothing at its name that looks like part of the image.
  void reassembleEntry(const TreeEntry& e, std::int64_t i, std::int64_t count) {
    const fs::path output = target_ / fs::path(e.relativePath);
    // The partial file sits in the same folder as the final one, so the rename does not have to
    // cross volumes. For "a/disk.vhdx" it is "a/.disk.vhdx.corvane-partial".
    const fs::path partial = output.parent_path() / ("." + output.filename().string() + ".corvane-partial");
    // An entry without a size gives 0, which turns off the size check below.
    const std::int64_t expected = e.sizeBytes.value_or(0);
    log_.phase("file", {{"relative_path", e.relativePath},
                        {"index", i + 1},
                        {"of", count},
                        {"expected_bytes", expected},
                        {"chunk_count", static_cast<std::int64_t>(e.chunkHashes.size())}});
    try {
      const std::int64_t written = reassembleFile(
          cancelToken_, *bodies_, e.chunkHashes, log_,
          [&](std::int64_t bytes) {
            // chunksDone_ and bytesWritten run across the whole restore and are not taken back
            // when a file fails later, so bytesWritten can include bytes whose partial copy was
            // removed.
            ++chunksDone_;
            result_.bytesWritten += bytes;
            if (onProgress_) {
              // The file index sent to the callback counts from 0, while the "index" in the log
              // counts from 1.
              onProgress_(BmrRestoreProgress{e.relativePath, i, count, chunksDone_, chunkTotal_, result_.bytesWritten,
                                             expectedBytes_, millisecondsSince(started_)});
            }
          },
          partial, *catalog_);
      // Must come before the rename, so a file of the wrong length does not reach its final name.
      // With 5 bytes expected and 4 written, the entry fails and its partial copy is removed.
      if (expected > 0 && written != expected) {
        throw StateError("Reassembled " + e.relativePath + " is " + std::to_string(written) +
                         " bytes; manifest expected " + std::to_string(expected));
      }
      std::error_code ec;
      // A file already at the final name is replaced, so restoring again into the same folder
      // works. The error code is turned into an exception so that the handler below cleans up and
      // reports it like any other failure.
      fs::rename(partial, output, ec);
      if (ec) throw FileSystemError("rename", output.string(), ec.value());
      // Reported as restored only after the rename, so ok means the file is at its final name.
      result_.files.push_back({e.relativePath, true, std::nullopt});
      log_.info("reassembled path=" + e.relativePath + " bytes=" + std::to_string(written) +
                " expected=" + std::to_string(expected));
    } catch (const BackupCancelledException&) {
      // A cancellation ends the whole run, so it adds no report for this entry. Files finished
      // earlier stay in the target.
      removePartial(partial);
      throw;
    } catch (const std::exception& ex) {
      // The report tells the user whether a stray partial file is left in the folder, and names it
      // if so.
      const bool removed = removePartial(partial);
      result_.files.push_back({e.relativePath, false,
                               std::string(ex.what()) + (removed ? " — its partial copy was removed; nothing was "
                                                                   "written at its name"
                                                                 : " — its partial copy " + partial.filename().string() +
                                                                       " could not be removed")});
      log_.error("file failed: " + e.relativePath + ": " + ex.what());
    }
  }

  // Removes a file's partial copy; false (logged) when it stays.
  bool removePartial(const fs::path& partial) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so this also returns true when the entry
    // failed before its partial file was created.
    fs::remove(partial, ec);
    if (ec) log_.error("partial copy not removed: " + partial.string() + ": " + ec.message());
    return !ec;
  }

  const std::chrono::steady_clock::time_point started_;
  // The references from here to m_ point at the arguments of restore() and the fields of its
  // BmrRestoreRunner; m_ points into manifest_.
  const ManifestInfo& manifest_;
  const std::string& targetFolder_;
  const ImageRestoreOptions& options_;
  const std::optional<CancellationToken>& cancelToken_;
  const std::function<void(const BmrRestoreProgress&)>& onProgress_;
  const Json& m_;
  // Must stay declared before log_, because fields are initialised in declaration order and the
  // log's name is built from this id.
  const std::string setId_;
  RunLogger log_;
  std::string userId_;
  std::shared_ptr<BackupBackend> backend_;
  RestoreDecryptPlan plan_;
  std::vector<TreeEntry> entries_;
  std::string versionId_;
  std::string computer_;
  std::int64_t chunkTotal_ = 0;
  std::int64_t expectedBytes_ = 0;
  fs::path target_;
  std::optional<PackKeyTag> tag_;
  // Declared before bodies_, so it is destroyed after the opener that points to it.
  std::unique_ptr<RestoreDecryptWorkerPool> pool_;
  std::unique_ptr<ChunkBodyOpener> bodies_;  // over pool_
  BmrRestoreResult result_;
  std::unique_ptr<ChunkResolver> catalog_;
  std::int64_t chunksDone_ = 0;
};

}  // namespace

std::int64_t BmrRestoreResult::filesSucceeded() const {
  return std::count_if(files.begin(), files.end(), [](const BmrFileRestoreReport& r) { return r.ok; });
}
// Derived from the success count, so the two numbers add up to the number of reports.
std::int64_t BmrRestoreResult::filesFailed() const {
  return static_cast<std::int64_t>(files.size()) - filesSucceeded();
}

BmrRestoreRunner::BmrRestoreRunner(ManifestInfo manifest, std::string targetFolder, ImageRestoreOptions options)
    : manifest_(std::move(manifest)), targetFolder_(std::move(targetFolder)), options_(std::move(options)) {}

// Depends on its arguments alone, the current time included, so equal values give equal text.
// Names and lists are inserted as given; an empty version id leaves "-version:" with nothing after
// it.
std::string BmrRestoreRunner::instructionsText(const std::string& setName, const std::string& completedAt,
                                               const std::string& computerName,
                                               const std::vector<std::string>& criticalVolumes,
                                               const std::string& versionId, const std::vector<std::string>& volumes,
                                               const std::string& now) {
  // The title has to stay the first line, since writeInstructions looks for it at the start of an
  // existing file to decide whether it may be replaced.
  const std::vector<std::string> lines = {
      kInstructionsTitle,
      std::string(42, '='),
      "",
      "Restored from backup:",
      label("Set:") + setName,
      label("Computer:") + computerName,
      label("Backed up:") + completedAt,
      label("Volumes:") + joinedOrNone(volumes),
      label("Critical:") + joinedOrNone(criticalVolumes),
      label("Version ID:") + versionId,
      "",
      "To restore this image to a machine:",
      "",
      "1. Boot the target machine from a Windows installation media OR Windows",
      "   Recovery Environment (Win+R, type \"shutdown /r /o\", boot to USB",
      "   Recovery Drive).",
      "",
      "2. Connect the drive containing this folder to the target machine.",
      "   wbadmin finds the WindowsImageBackup folder only at the root of a",
      "   drive: if this folder is not a drive's root, move WindowsImageBackup",
      "   to the root of a drive first.",
      "",
      "3. Open Command Prompt from the recovery menu.",
      "",
      "4. Run:",
      "",
      "     wbadmin start sysrecovery",
      "       -version:" + versionId,
      "       -backupTarget:<drive letter where this folder lives>",
      "       -machine:" + computerName,
      "       -recreateDisks",
      "       -quiet",
      "",
      "   WARNING: -recreateDisks deletes every volume on the target machine's",
      "   disks and re-creates the layout of the backup. Everything stored on",
      "   those disks is lost, including any volume that was not backed up.",
      "",
      "5. Wait for the restore to complete (can take hours for large volumes).",
      "   The machine reboots automatically.",
      "",
      "For dissimilar-hardware restore (different chipset / NIC / storage),",
      "add the -recoveryTarget flag pointing at the same drive. Windows",
      "will inject drivers from the destination's Plug-and-Play database",
      "on first boot.",
      "",
      "Generated by Corvane on " + now + ".",
  };
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

BmrRestoreResult BmrRestoreRunner::restore(const std::optional<CancellationToken>& cancelToken,
                                           const std::function<void(const BmrRestoreProgress&)>& onProgress) {
  // Everything one restore changes lives in this local object, so a second restore() on the same
  // runner starts from fresh totals and an empty result.
  BmrImageRestore run(manifest_, targetFolder_, options_, cancelToken, onProgress);

  // Refusals, before the target folder is created.
  run.openBackend();
  run.checkStoragePrefix();
  run.checkTargetFolder();
  run.planDecryption();

  // Comes after the four checks because it starts the decrypt workers, which finish() has to shut
  // down.
  run.start();
  try {
    run.loadCatalog();
    run.createTargetFolder();
    run.reassembleFiles();
    run.writeInstructions();
    run.summarize();
  } catch (const BackupCancelledException&) {
    // The workers and the log are closed before the cancellation goes on to the caller, who gets
    // no result in this case.
    run.finish();
    throw;
  } catch (const std::exception& ex) {
    // The exception stops here; the run goes on to finish() and returns a result with success
    // false.
    run.fail(ex);
  }
  run.finish();
  return run.takeResult();
}

}  // namespace corvane
