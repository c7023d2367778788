// Restoring selected files of a restore point into one zip archive
// (RealRestoreRunner::restoreToZip).
//
// Files are fetched, decrypted, checked and compressed by a few staging
// threads side by side (compression is what limits a zip restore), each file
// into a staged entry of its own; the calling thread takes the staged files
// in selection order, adds them to the archive, records errors and reports
// progress, exactly as if it had done each file itself one after another.

#include <algorithm>
#include <iostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "services/catalog/damaged_chunks.h"
#include "services/restore/damaged_copy.h"
#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_stream.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/restore_support.h"
#include "services/restore/restore_target_folder.h"
#include "services/restore/zip_archive_builder.h"

namespace corvane {

namespace {

// One file as the staging threads leave it: a staged entry, or the text of
// its entry in `errors`.
struct PreparedFile {
  std::string entryName;
  std::optional<ZipArchiveBuilder::StagedEntry> staged;
  std::string error;
};

// Staging threads over the selection. Results come out in selection order
// through take(); stop() ends the threads after the files they hold.
class ZipStaging {
 public:
  using Prepare = std::function<PreparedFile(std::size_t)>;

  ZipStaging(std::size_t count, Prepare prepare) : prepare_(std::move(prepare)), slots_(count) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>(count, std::clamp(cores, 2u, 8u));
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
      // Fewer threads still stage everything; none at all is a failure.
      if (threads_.empty()) throw;
    }
  }
  ~ZipStaging() { stop(); }

  // The result of file `index`, waiting for it; nothing when `cancelled`
  // turned true first.
  std::optional<PreparedFile> take(std::size_t index, const std::function<bool()>& cancelled) {
    std::unique_lock lock(mu_);
    while (!slots_[index]) {
      if (cancelled()) return std::nullopt;
      ready_.wait_for(lock, std::chrono::milliseconds(50));
    }
    PreparedFile file = std::move(*slots_[index]);
    slots_[index].reset();
    return file;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        if (stopped_ || next_ >= slots_.size()) return;
        index = next_++;
      }
      PreparedFile file = prepare_(index);
      {
        std::lock_guard lock(mu_);
        slots_[index] = std::move(file);
      }
      ready_.notify_all();
    }
  }

  Prepare prepare_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<std::optional<PreparedFile>> slots_;
  std::size_t next_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

FileRestoreResult RealRestoreRunner::restoreToZip(const std::optional<CancellationToken>& cancelToken,
                                                  const ManifestInfo& restorePoint,
                                                  const RestoreProgressCallback& onProgress,
                                                  const std::vector<FileTreeNode>& selection,
                                                  const std::string& zipPath,
                                                  std::optional<std::size_t> sourceDestination) {
  FileRestoreResult result;
  result.targetPath = zipPath;
  std::unique_ptr<RestoreSession> session = openSession(restorePoint, selection, sourceDestination, result);
  if (!session) return result;
  ChunkResolver& resolver = *session->resolver;
  BackupBackend& backend = *session->backend;
  const std::vector<const FileTreeNode*>& files = session->files;
  const Bytes* key = session->key();

  {
    // Read before the staging threads share the catalog.
    std::vector<std::string> ids;
    for (const FileTreeNode* node : files) {
      if (node->storageKey) ids.push_back(lowerChunkId(*node->storageKey));
    }
    const std::vector<std::string_view> views(ids.begin(), ids.end());
    findUnlistedChunks(*session, views);
  }
  ZipArchiveBuilder archive(zipPath);
  std::unique_ptr<RestoreDecryptWorkerPool> pool =
      RestoreDecryptWorkerPool::trySpawn(session->keyBytes, options_.decryptWorkerBody);
  RestoredFileReader reader(resolver, pool.get(), session->plan.encryptor, session->plan.fallback);

  // One file: its entry name, then its chunk, staged compressed. A large
  // chunk goes to its staged entry a piece at a time.
  auto prepare = [&](std::size_t index) {
    const FileTreeNode& node = *files[index];
    PreparedFile out;
    std::string packKey;  // where the chunk was read from, for messages
    std::string chunkId;
    // One stored copy into the staged entry: a large one streamed, a small
    // one read by its own range (`alone`) or through the reader.
    auto stageCopy = [&](const ChunkPackLocation& at, bool alone) {
      packKey = at.packKey;
      const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(at.location);
      if (at.location.length > kStreamedChunkBytes) {
        const StoredChunkRange stored{at.packKey, range.start, range.length};
        // Under the key the pack's marker names, else the other of an open
        // rotation; each attempt stages an entry of its own.
        streamUnderEitherKey(session->streamKeysFor(at.packKey), [&](const Bytes* streamKey) {
          std::optional<std::int64_t> written;
          out.staged = archive.stage([&](ByteSink& sink) {
            written = streamStoredChunk(backend, stored, chunkId, streamKey, sink);
            return written.has_value();
          });
          return out.staged ? written : std::nullopt;
        });
        return;
      }
      std::optional<Bytes> bytes = alone ? backend.getRange(at.packKey, range.start, range.length)
                                         : reader.read(chunkId, nullptr);
      if (!bytes) return;
      if (alone) bytes = reader.open(chunkId, std::move(*bytes));
      out.staged = archive.stage([&](ByteSink& sink) {
        sink.write(*bytes);
        return true;
      });
    };
    // The chunk from the catalog's copies, preferred first.
    auto stage = [&](const std::optional<ChunkPackLocation>& location) {
      out.staged.reset();
      if (!location) return;
      if (location->location.length > kStreamedChunkBytes) {
        for (const ChunkPackLocation& at : resolver.locateAll(chunkId)) {
          stageCopy(at, true);
          if (out.staged) break;
        }
      } else {
        stageCopy(*location, false);
      }
    };
    try {
      // Entry names use "/" whatever the platform that backed the file up,
      // and never climb out of the archive's root.
      for (const auto& c : storedPathComponents(node.relativePath)) {
        out.entryName += (out.entryName.empty() ? "" : "/") + c;
      }
      if (!node.storageKey) throw StateError("no storage key in the manifest");
      chunkId = lowerChunkId(*node.storageKey);
      auto location = resolver.locate(chunkId);
      if (location) packKey = location->packKey;
      stage(location);
      if (!out.staged && !location) {
        // Only a copy recorded as damaged holds it: read again, one that
        // opens whole now was condemned by a fault on the way.
        for (const ChunkPackLocation& copy : resolver.recordedDamagedCopies(chunkId)) {
          try {
            stageCopy(copy, true);
          } catch (const std::exception& e) {
            std::cerr << "RealRestoreRunner: recorded damaged copy of " << oneLineText(chunkId) << " in "
                      << oneLineText(copy.packKey) << " still does not open: " << oneLineText(e.what()) << "\n";
          }
          if (!out.staged) continue;
          removeDamagedRecord(backend, copy.packKey, chunkId);
          break;
        }
      }
      if (!out.staged) {
        out.error = "Failed to download chunk for: " + node.relativePath + " (hash=" + *node.storageKey + ")" +
                    judgeUnavailableChunk(backend, resolver, key, chunkId);
      }
    } catch (const std::exception& e) {
      // A chunk that does not open (damaged bytes, a wrong key) names its
      // pack; a copy that fails the same way on a fresh read is recorded as
      // damaged (damaged_copy.h), one that opens then is staged.
      const DamageVerdict verdict = confirmDamage(e, backend, resolver, key, packKey, chunkId, [&] {
        stage(resolver.locate(chunkId));
        if (!out.staged) throw StorageError("the chunk's pack " + packKey + " is gone on a fresh read");
      });
      if (!verdict.recovered) {
        out.staged.reset();
        out.error = node.relativePath + ": " + e.what();
        if (!packKey.empty()) out.error += " (pack " + packKey + ")" + verdict.note;
      }
    }
    return out;
  };

  auto stopPool = [&] {
    if (!pool) return;
    if (isCancelled(cancelToken)) pool->cancelAll();
    pool->shutdownAll();
  };
  // Entry names already in the archive: a second file of the same name
  // would replace the first one's entry.
  std::map<std::string, std::string> entries;
  {
    ZipStaging staging(files.size(), prepare);
    auto cancelled = [&] { return isCancelled(cancelToken); };
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::optional<PreparedFile> file;
      if (!cancelled()) file = staging.take(i, cancelled);
      if (!file) {
        // The staging threads end after the files they hold; staged entries
        // go with the staging folder.
        staging.stop();
        stopPool();
        throw BackupCancelledException();
      }
      const std::string& relativePath = files[i]->relativePath;
      if (!file->staged) {
        result.errors.push_back(std::move(file->error));
        continue;
      }
      if (auto [it, fresh] = entries.emplace(file->entryName, relativePath); !fresh) {
        result.errors.push_back(relativePath + ": not restored: it would land on the same path as \"" + it->second +
                                "\"");
        continue;
      }
      try {
        archive.add(file->entryName, *file->staged, restoredFileMode(files[i]->mode));
      } catch (const std::exception& e) {
        result.errors.push_back(relativePath + ": " + e.what());
        continue;
      }
      ++result.filesRestored;
      result.bytesRestored += file->staged->size;
      if (onProgress) {
        onProgress(
            makeProgress(result.filesRestored, session->totalFiles, result.bytesRestored, session->totalBytes,
                         session->started, relativePath));
      }
    }
  }
  stopPool();
  archive.close();
  result.success = result.errors.empty();
  return result;
}

}  // namespace corvane
