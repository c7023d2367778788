#pragma once
// One destination of a SQL Server backup run: its store lock, its chunk
// catalog (packs under the run's key tag only), its pack writer, what it
// already holds of each database (LSNs from earlier manifests), the chunks
// this run stored there, its reports and manifest elements, and the end of
// its run: pack, index, key marker, then the manifest, each created under a
// name no other object has (a name another run of the set took, here or on
// another machine, moves this run to the next free number).
//
// Threads: claim(), knows() and append() may be called from the pipeline's
// threads at once (a mutex guards the run's chunk set); everything else
// from the run's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/file_report.h"
#include "services/catalog/pack_key_tag.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/run_numbers.h"
#include "services/housekeeping/store_lock.h"
#include "services/keys/kdf_params.h"
#include "services/keys/secret_bytes.h"
#include "services/sql/sql_backup_runner.h"
#include "services/sql/sql_manifest.h"

namespace corvane {

class SqlDestinationStore {
 public:
  SqlDestinationStore(SqlBackupDestination destination, std::string userId, std::string setId,
                      std::int64_t runStartMs, std::size_t index, RunLogger& log);
  ~SqlDestinationStore();

  const std::string& label() const { return destination_.label; }
  BackupBackend& backend() { return *destination_.backend; }

  // Reads the destination's earlier manifests (after open(): a backup with a
  // chunk the catalog lacks, recorded damaged or gone, is marked damaged).
  // Returns the refusal text when the newest one is encrypted and the run
  // holds no data key.
  std::optional<std::string> readHistory(AesGcmEncryptor* encryptor, bool holdsKey);
  // The key names of the newest earlier manifest read by readHistory().
  const ManifestKeyNames& newestKeyNames() const { return history_.newestKeyNames; }
  // Takes the store lock (each waiting message is logged, then handed to
  // `onWaiting`), loads the catalog under `tag` and starts the pack writer.
  // Raises what they raise (BackupCancelledException while waiting).
  void open(const PackKeyTag& tag, PackWriterIsolateOptions packOptions, const StoreLockOptions& lockOptions,
            const std::optional<CancellationToken>& cancelToken, const StoreLock::WaitingCallback& onWaiting);

  const std::vector<SqlBackupLsns>& storedBackups(const std::string& database) const;

  // Streaming: whether the chunk is stored here already (earlier packs or
  // this run), and claiming a chunk to store here (false when it is).
  bool knows(const std::string& chunkId);
  bool claim(const std::string& chunkId);
  void append(ByteSpan rawId, Bytes storedBody);

  void beginDatabase();
  std::int64_t newChunks() const { return newChunks_.load(); }
  std::int64_t newBytes() const { return newBytes_.load(); }

  // The outcome of one database here.
  void databaseStored(SqlManifestDatabase entry, FileReport report);
  void databaseFailed(FileReport report) { reports_.push_back(std::move(report)); }
  const std::vector<FileReport>& reports() const { return reports_; }
  std::int64_t uploadedBytes() const { return uploaded_; }
  void addUploaded(std::int64_t bytes) { uploaded_ += bytes; }
  std::size_t databasesStored() const { return entries_.size(); }

  // Stores the pack and its index (when chunks were appended) and the key
  // marker, checks the lock is still held, then writes the manifest and
  // returns its key. Raises on refusal.
  std::string finish(const SqlManifestHeader& header, const std::optional<SecretBytes>& dataKey,
                     const std::optional<KdfParams>& kdfParams, const std::optional<Bytes>& wrappedKey,
                     const PackKeyTag& tag);

  // Stops the pack writer and releases the lock; never raises.
  void close();

 private:
  SqlBackupDestination destination_;
  std::string userId_;
  std::string setId_;
  std::int64_t runStartMs_;
  std::size_t index_;
  RunLogger& log_;
  // The number naming this destination's pack, index and manifest: the run
  // start, moved past names other runs of the set have taken.
  RunNumber runId_;
  SqlStoredHistory history_;
  std::unique_ptr<StoreLock> lock_;
  std::unique_ptr<ChunkResolver> catalog_;
  std::unique_ptr<PackWriterIsolate> packWriter_;
  std::mutex mu_;
  std::unordered_set<std::string> stored_;  // chunk ids appended in this run
  std::atomic<std::int64_t> newChunks_{0};
  std::atomic<std::int64_t> newBytes_{0};
  std::vector<SqlManifestDatabase> entries_;
  std::vector<FileReport> reports_;
  std::int64_t uploaded_ = 0;
};

}  // namespace corvane
