// Restoring selected files of a restore point into a folder
// (RealRestoreRunner::restore).

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/restore_support.h"
#include "services/restore/restore_target_folder.h"

namespace corvane {

namespace {

struct PlannedFile {
  const FileTreeNode* node;
  std::vector<std::string> components;
};

// What the loops share; every field behind `mu` except the queue index.
struct LoopState {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<std::string> errors;
  std::int64_t filesRestored = 0;
  std::int64_t bytesRestored = 0;
  std::chrono::steady_clock::time_point lastReport{};  // the epoch: the first file reports

  void addError(std::string error) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(error));
  }
};

}  // namespace

FileRestoreResult RealRestoreRunner::restore(const std::string& targetFolder, const ManifestInfo& restorePoint,
                                             const RestoreProgressCallback& onProgress,
                                             const std::vector<FileTreeNode>& selection,
                                             const std::optional<CancellationToken>& cancelToken,
                                             std::optional<std::size_t> sourceDestination) {
  FileRestoreResult result;
  result.targetPath = targetFolder;
  RestoreDecryptPlan plan = planDecryptFromManifest(restorePoint.manifest, keys());
  if (plan.error) {
    result.success = false;
    result.errors.push_back(*plan.error);
    return result;
  }
  std::shared_ptr<BackupBackend> backend = sourceBackend(restorePoint, sourceDestination);

  const auto started = std::chrono::steady_clock::now();
  const std::int64_t totalBytes = selectedBytes(selection);
  const std::vector<const FileTreeNode*> fileNodes = selectedFiles(selection);
  const auto totalFiles = static_cast<std::int64_t>(fileNodes.size());

  RestoreTargetFolder target(targetFolder);

  std::optional<Bytes> keyBytes;
  if (plan.encryptor) keyBytes = plan.encryptor->keyBytes();
  ChunkResolver resolver(backend, restorePoint.backupSet.id(), userId_);
  resolver.loadCatalogForRestore(PackKeyTag::forRun(keyBytes ? &*keyBytes : nullptr));

  LoopState state;
  std::vector<PlannedFile> files;
  std::map<std::string, std::vector<std::string>> folders;
  for (const FileTreeNode* node : fileNodes) {
    try {
      std::vector<std::string> components = storedPathComponents(node->relativePath);
      if (components.size() > 1) {
        std::vector<std::string> parent(components.begin(), components.end() - 1);
        std::string key;
        for (const auto& c : parent) key += c + '\0';
        folders.emplace(key, std::move(parent));
      }
      files.push_back({node, std::move(components)});
    } catch (const std::exception& e) {
      state.errors.push_back(node->relativePath + ": " + e.what());
    }
  }
  for (const auto& [key, parts] : folders) {
    try {
      target.ensureFolder(parts);
    } catch (const std::exception& e) {
      std::string folder;
      for (const auto& c : parts) folder += (folder.empty() ? "" : "/") + c;
      state.errors.push_back("Failed to create " + (target.root() / folder).string() + ": " + e.what());
    }
  }

  std::vector<std::string> wanted;
  {
    std::unordered_set<std::string> seen;
    for (const auto& f : files) {
      if (f.node->storageKey && seen.insert(lowerChunkId(*f.node->storageKey)).second) {
        wanted.push_back(lowerChunkId(*f.node->storageKey));
      }
    }
  }
  const std::vector<std::string> planned = resolver.planRestore(wanted);
  const std::unordered_set<std::string> wholePacks(planned.begin(), planned.end());

  std::unique_ptr<RestoreDecryptWorkerPool> pool =
      RestoreDecryptWorkerPool::trySpawn(keyBytes, options_.decryptWorkerBody);
  if (keyBytes) secureZero(*keyBytes);
  RestoredFileReader reader(resolver, pool.get(), plan.encryptor);
  CancellationRegistration onCancel;
  if (cancelToken && pool) onCancel = cancelToken->whenCancelled([&pool] { pool->cancelAll(); });

  auto loop = [&] {
    for (;;) {
      if (isCancelled(cancelToken)) {
        state.cancelled = true;
        return;
      }
      const std::size_t index = state.next.fetch_add(1);
      if (index >= files.size()) return;
      const PlannedFile& file = files[index];
      const std::string& relativePath = file.node->relativePath;
      try {
        if (!file.node->storageKey) throw StateError("no storage key in the manifest");
        std::optional<Bytes> bytes = reader.read(*file.node->storageKey, &wholePacks);
        if (!bytes) {
          state.addError("Failed to download chunk for: " + relativePath + " (hash=" + *file.node->storageKey + ")");
          continue;
        }
        target.writeFile(file.components, *bytes);
        std::lock_guard lock(state.mu);
        ++state.filesRestored;
        state.bytesRestored += static_cast<std::int64_t>(bytes->size());
        const auto now = std::chrono::steady_clock::now();
        if (now - state.lastReport >= std::chrono::milliseconds(250) ||
            state.filesRestored == static_cast<std::int64_t>(files.size())) {
          state.lastReport = now;
          if (onProgress) {
            onProgress(makeProgress(state.filesRestored, totalFiles, state.bytesRestored, totalBytes, started,
                                    relativePath));
          }
        }
      } catch (const BackupCancelledException&) {
        state.cancelled = true;
        return;
      } catch (const std::exception& e) {
        state.addError(relativePath + ": " + e.what());
      }
    }
  };

  const int loops = std::max(1, options_.restoreLoops);
  std::vector<std::thread> threads;
  std::exception_ptr startFailure;
  try {
    for (int i = 0; i < loops; ++i) threads.emplace_back(loop);
  } catch (...) {
    // Fewer threads than asked still restore everything; none at all runs here.
    startFailure = std::current_exception();
  }
  if (threads.empty()) loop();
  for (auto& t : threads) t.join();

  onCancel.reset();
  resolver.clearPackCache();
  if (pool) {
    if (isCancelled(cancelToken)) pool->cancelAll();
    pool->shutdownAll();
  }
  if (state.cancelled || isCancelled(cancelToken)) throw BackupCancelledException();

  result.filesRestored = state.filesRestored;
  result.bytesRestored = state.bytesRestored;
  result.errors = std::move(state.errors);
  result.success = result.errors.empty();
  return result;
}

}  // namespace corvane
