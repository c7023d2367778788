/*
 * Carries out a file restore against one of three kinds of target. A pair of callables wraps the
 * real runner, and the dispatcher picks one by the variant's type: a ZIP or a single folder takes
 * one call, while an original-location plan loops over its roots. That loop shifts each root's
 * progress by what came before it and folds the results into one. Everything runs on the calling
 * thread, and exceptions pass straight through.
 */
#include "ui/screens/restore/restore_destination_run.h"

#include <algorithm>
#include <chrono>

#include "ui/widgets/encryption_seams.h"
#include "ui/widgets/page_context.h"

namespace corvane::ui {

// Settings and backup sets are read here, once, so a change made after this call does not reach
// the returned callables.
FileRestoreSeams realFileRestoreSeams(PageContext& context, const ManifestInfo& restorePoint) {
  AppState& state = context.bridge.state();
  const std::string prefix = state.settings().storagePrefixId();
  const std::vector<BackupSet> sets = state.backupSets();
  const EncryptionSeams services = encryptionSeamsOf(context);
  // Only what the worker needs, by value: the page may be gone when it runs.
  auto point = std::make_shared<const ManifestInfo>(restorePoint);
  auto runner = [prefix, sets, services] {
    RealRestoreRunner::Options options;
    options.keys = &services.keyService();
    return RealRestoreRunner(prefix, sets, options);
  };
  FileRestoreSeams calls;
  calls.restore = [runner, point](const std::string& folder, const std::vector<FileTreeNode>& files,
                                  const RestoreProgressCallback& onProgress, const CancellationToken& token) {
    return runner().restore(folder, *point, onProgress, files, token, point->destinationIndex);
  };
  calls.restoreToZip = [runner, point](const std::string& zipPath, const std::vector<FileTreeNode>& files,
                                       const RestoreProgressCallback& onProgress, const CancellationToken& token) {
    // The runner's two methods take their arguments in different orders: here the token leads and
    // the path comes late.
    return runner().restoreToZip(token, *point, onProgress, files, zipPath, point->destinationIndex);
  };
  return calls;
}

std::string targetPathText(const FileRestoreTarget& target) {
  if (const auto* zip = std::get_if<ZipTarget>(&target)) return zip->path;
  if (const auto* folder = std::get_if<FolderTarget>(&target)) return folder->folder;
  // Roots can share a target folder, so each is named once, in first-seen order: "/a", "/b", "/a"
  // gives "/a; /b".
  std::string joined;
  std::vector<std::string> seen;
  for (const OriginalRootTarget& root : std::get<OriginalLocationPlan>(target).targets) {
    if (std::find(seen.begin(), seen.end(), root.targetFolder) != seen.end()) continue;
    seen.push_back(root.targetFolder);
    if (!joined.empty()) joined += "; ";
    joined += root.targetFolder;
  }
  return joined;
}

namespace {

std::int64_t bytesOf(const std::vector<FileTreeNode>& files) {
  std::int64_t total = 0;
  for (const FileTreeNode& f : files) total += f.size;
  return total;
}

// One folder restore per root, reported as one run over all of them.
FileRestoreResult restoreBesideRoots(const FileRestoreSeams& calls, const OriginalLocationPlan& plan,
                                     const CancellationToken& token, const RestoreProgressCallback& onProgress) {
  // Summed before any root runs, so the first progress report already shows the full totals.
  std::int64_t totalFiles = 0, totalBytes = 0;
  for (const OriginalRootTarget& root : plan.targets) {
    totalFiles += static_cast<std::int64_t>(root.files.size());
    totalBytes += bytesOf(root.files);
  }
  const auto started = std::chrono::steady_clock::now();
  FileRestoreResult merged;
  merged.targetPath = targetPathText(plan);
  std::int64_t filesBefore = 0, bytesBefore = 0;
  for (const OriginalRootTarget& root : plan.targets) {
    // Captures locals by reference, so it may be called only while the restore below is blocking.
    auto overall = [&](const RestoreProgress& p) {
      if (!onProgress) return;
      // With roots of 3 and 2 files, 1 done in the second root is reported as 4 of 5.
      RestoreProgress q = p;
      q.filesDone += filesBefore;
      q.bytesDone += bytesBefore;
      q.totalFiles = totalFiles;
      q.totalBytes = totalBytes;
      q.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count();
      // 6000 bytes left at a speed of 2000 gives 3000 ms; a zero speed gives 0 instead of dividing
      // by it.
      q.etaMs = q.speed > 0 ? (totalBytes - q.bytesDone) * 1000 / q.speed : 0;
      onProgress(q);
    };
    token.throwIfCancelled();
    const FileRestoreResult r = calls.restore(root.targetFolder, root.files, overall, token);
    // A failed root does not stop the loop, but its failure sticks.
    merged.success = merged.success && r.success;
    merged.filesRestored += r.filesRestored;
    merged.bytesRestored += r.bytesRestored;
    merged.errors.insert(merged.errors.end(), r.errors.begin(), r.errors.end());
    // Advances by the planned counts, not the restored ones, so skipped or failed files do not
    // shift the next root's progress.
    filesBefore += static_cast<std::int64_t>(root.files.size());
    bytesBefore += bytesOf(root.files);
  }
  return merged;
}

}  // namespace

FileRestoreResult runFileRestore(const FileRestoreSeams& calls, const FileRestoreTarget& target,
                                 const std::vector<FileTreeNode>& files, const CancellationToken& token,
                                 const RestoreProgressCallback& onProgress) {
  if (const auto* zip = std::get_if<ZipTarget>(&target)) return calls.restoreToZip(zip->path, files, onProgress, token);
  if (const auto* folder = std::get_if<FolderTarget>(&target))
    return calls.restore(folder->folder, files, onProgress, token);
  // The plan carries its own file list per root, so `files` is not used here.
  return restoreBesideRoots(calls, std::get<OriginalLocationPlan>(target), token, onProgress);
}

}  // namespace corvane::ui
