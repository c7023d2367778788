// Restoring selected files of a restore point into one zip archive
// (RealRestoreRunner::restoreToZip).

#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_stream.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/restore_support.h"
#include "services/restore/restore_target_folder.h"
#include "services/restore/zip_archive_builder.h"

namespace corvane {

FileRestoreResult RealRestoreRunner::restoreToZip(const std::optional<CancellationToken>& cancelToken,
                                                  const ManifestInfo& restorePoint,
                                                  const RestoreProgressCallback& onProgress,
                                                  const std::vector<FileTreeNode>& selection,
                                                  const std::string& zipPath,
                                                  std::optional<std::size_t> sourceDestination) {
  FileRestoreResult result;
  result.targetPath = zipPath;
  RestoreDecryptPlan plan = planDecryptFromManifest(restorePoint.manifest, keys());
  if (plan.error) {
    result.success = false;
    result.errors.push_back(*plan.error);
    return result;
  }
  std::shared_ptr<BackupBackend> backend = sourceBackend(restorePoint, sourceDestination);

  const auto started = std::chrono::steady_clock::now();
  const std::int64_t totalBytes = selectedBytes(selection);
  const std::vector<const FileTreeNode*> files = selectedFiles(selection);
  const auto totalFiles = static_cast<std::int64_t>(files.size());

  ZipArchiveBuilder archive(zipPath);
  std::optional<Bytes> keyBytes;
  if (plan.encryptor) keyBytes = plan.encryptor->keyBytes();
  ChunkResolver resolver(backend, restorePoint.backupSet.id(), userId_);
  resolver.loadCatalogForRestore(PackKeyTag::forRun(keyBytes ? &*keyBytes : nullptr));
  // The key copy is kept for streamed chunks and wiped on every way out.
  struct WipeKey {
    std::optional<Bytes>& key;
    ~WipeKey() {
      if (key) secureZero(*key);
    }
  } wipeKey{keyBytes};
  std::unique_ptr<RestoreDecryptWorkerPool> pool =
      RestoreDecryptWorkerPool::trySpawn(keyBytes, options_.decryptWorkerBody);
  RestoredFileReader reader(resolver, pool.get(), plan.encryptor);

  auto stopPool = [&] {
    if (!pool) return;
    if (isCancelled(cancelToken)) pool->cancelAll();
    pool->shutdownAll();
  };
  for (const FileTreeNode* node : files) {
    if (isCancelled(cancelToken)) {
      stopPool();
      throw BackupCancelledException();
    }
    const std::string& relativePath = node->relativePath;
    try {
      // Entry names use "/" whatever the platform that backed the file up,
      // and never climb out of the archive's root.
      std::vector<std::string> components = storedPathComponents(relativePath);
      std::string entryName;
      for (const auto& c : components) entryName += (entryName.empty() ? "" : "/") + c;
      if (!node->storageKey) throw StateError("no storage key in the manifest");
      const std::string chunkId = lowerChunkId(*node->storageKey);
      std::optional<std::int64_t> added;
      auto location = resolver.locate(chunkId);
      if (location && location->location.length > kStreamedChunkBytes) {
        // A large file goes to its staged copy a piece at a time.
        const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location->location);
        const StoredChunkRange stored{location->packKey, range.start, range.length};
        const Bytes* key = keyBytes ? &*keyBytes : nullptr;
        archive.addFileStreamed(entryName, [&](ByteSink& sink) {
          added = streamStoredChunk(*backend, stored, chunkId, key, sink);
          return added.has_value();
        });
      } else if (std::optional<Bytes> bytes = reader.read(chunkId, nullptr)) {
        archive.addFile(entryName, *bytes);
        added = static_cast<std::int64_t>(bytes->size());
      }
      if (!added) {
        result.errors.push_back("Failed to download chunk for: " + relativePath + " (hash=" + *node->storageKey + ")");
        continue;
      }
      ++result.filesRestored;
      result.bytesRestored += *added;
      if (onProgress) {
        onProgress(makeProgress(result.filesRestored, totalFiles, result.bytesRestored, totalBytes, started,
                                relativePath));
      }
    } catch (const BackupCancelledException&) {
      stopPool();
      throw;
    } catch (const std::exception& e) {
      result.errors.push_back(relativePath + ": " + e.what());
    }
  }
  stopPool();
  archive.close();
  result.success = result.errors.empty();
  return result;
}

}  // namespace corvane
