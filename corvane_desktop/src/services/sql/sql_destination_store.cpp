/*
 * Carries one backup destination from lock to manifest. open() must come first, since the chunk
 * lookups, append() and finish() use the catalog, pack writer and lock it creates without a null
 * check. Chunks then pass through claim() into append(), which hands them to the pack writer,
 * while databaseStored() collects the manifest elements. finish() stores the pack before the
 * manifest that relies on it, and close() stops the writer and gives up the lock, also after a run
 * that ended early.
 */
#include "services/sql/sql_destination_store.h"


#include <chrono>
#include <initializer_list>
#include <string_view>

#include "common/errors.h"
#include "common/time_format.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/manifest_encrypt_worker.h"
#include "services/catalog/run_numbers.h"
#include "services/catalog/run_manifest_store.h"
#include "services/catalog/run_pack_file.h"
#include "services/catalog/run_pack_store.h"

namespace corvane {

namespace {

// Gives storedBackups() something to return by reference for a database without history; a
// temporary would dangle.
const std::vector<SqlBackupLsns>& noBackups() {
  static const std::vector<SqlBackupLsns> none;
  return none;
}

}  // namespace

SqlDestinationStore::SqlDestinationStore(SqlBackupDestination destination, std::string userId, std::string setId,
                                         std::int64_t runStartMs, std::size_t index, RunLogger& log)
    : destination_(std::move(destination)),
      userId_(std::move(userId)),
      setId_(std::move(setId)),
      runStartMs_(runStartMs),
      index_(index),
      log_(log),
      runId_(runStartMs, log, " on " + destination_.label) {}

SqlDestinationStore::~SqlDestinationStore() { close(); }

// Without a catalog the callback answers false for any chunk, so run before open() this would make
// stored chunks look absent. The refusal check relies on the history assigned just before it.
std::optional<std::string> SqlDestinationStore::readHistory(AesGcmEncryptor* encryptor, bool holdsKey) {
  history_ = readSqlHistory(*destination_.backend, userId_, setId_, encryptor, log_,
                            [this](const std::string& id) { return catalog_ && catalog_->contains(id); });
  return plaintextRefusal(holdsKey, history_.newestEncrypted, history_.newestKey, *destination_.backend, userId_,
                          setId_, destination_.label, log_, " on " + destination_.label);
}

// The order matters: the lock comes before the catalog, so the packs listed are already protected.
// The lock's name joins run start and index: start 1772445600000 and index 1 give
// "1772445600000-1", which keeps destinations of one run apart.
void SqlDestinationStore::open(const PackKeyTag& tag, PackWriterIsolateOptions packOptions,
                               const StoreLockOptions& lockOptions, const std::optional<CancellationToken>& cancelToken,
                               const StoreLock::WaitingCallback& onWaiting) {
  // Held until the manifest is written, so no chunk cleanup of this set
  // deletes a pack this run deduplicates against.
  lock_ = holdStoreForBackupRun(*destination_.backend, userId_, setId_,
                                std::to_string(runStartMs_) + "-" + std::to_string(index_), cancelToken, log_,
                                onWaiting, lockOptions);
  catalog_ = std::make_unique<ChunkResolver>(destination_.backend, setId_, userId_);
  catalog_->loadCatalogForBackup(tag);
  log_.info("pack_catalog loaded destination=" + destination_.label +
            " distinct_chunks=" + std::to_string(catalog_->distinctChunkCount()));

  // The number must be settled before the next line, because the pack's key is built from it.
  runId_.chooseFree(*destination_.backend, catalog_->packsPrefix(), manifestsPrefix(userId_, setId_));
  const std::string packKey = catalog_->packKeyFor(runId_.value());
  packWriter_ = PackWriterIsolate::spawn(withRunPackFile(std::move(packOptions), *destination_.backend, packKey,
                                                        runStartMs_, "corvane-sqlpack-", std::to_string(index_)));
}

const std::vector<SqlBackupLsns>& SqlDestinationStore::storedBackups(const std::string& database) const {
  auto it = history_.byDatabase.find(database);
  return it == history_.byDatabase.end() ? noBackups() : it->second;
}

// An earlier pack answers without taking the mutex; mu_ guards stored_ alone.
bool SqlDestinationStore::knows(const std::string& chunkId) {
  if (catalog_->contains(chunkId)) return true;
  std::lock_guard<std::mutex> guard(mu_);
  return stored_.count(chunkId) > 0;
}

// Lookup and insert are one step under the mutex, so when two threads claim the same new chunk,
// one gets true and the other false. A claim is never withdrawn: from then on knows() reports the
// chunk as stored, even before append() is called, so the caller that got true has to append it.
bool SqlDestinationStore::claim(const std::string& chunkId) {
  if (catalog_->contains(chunkId)) return false;
  std::lock_guard<std::mutex> guard(mu_);
  return stored_.insert(chunkId).second;
}

void SqlDestinationStore::append(ByteSpan rawId, Bytes storedBody) {
  // The size is read first because the body is moved away on the next line.
  const auto size = static_cast<std::int64_t>(storedBody.size());
  packWriter_->appendFireAndForget(rawId, std::move(storedBody), std::nullopt);
  // Counts what was handed to the writer, which may not have written it yet.
  ++newChunks_;
  newBytes_ += size;
}

// Resets the per-database counters alone. stored_ stays, so a chunk the first database stored is
// not stored again for the second.
void SqlDestinationStore::beginDatabase() {
  newChunks_ = 0;
  newBytes_ = 0;
}

void SqlDestinationStore::databaseStored(SqlManifestDatabase entry, FileReport report) {
  // Later databases of this run see it as stored here.
  if (entry.lsns) history_.byDatabase[entry.name].push_back(*entry.lsns);
  // Moves the entry, so the history above has to copy its name and LSNs first. An entry without
  // LSNs still reaches the manifest but adds nothing to storedBackups().
  entries_.push_back(std::move(entry));
  reports_.push_back(std::move(report));
}

// The pack's size replaces uploaded_, so bytes passed to addUploaded() count only when added after
// this call. An exception on the way leaves the lock to close().
std::string SqlDestinationStore::finish(const SqlManifestHeader& header, const std::optional<SecretBytes>& dataKey,
                                        const std::optional<KdfParams>& kdfParams,
                                        const std::optional<Bytes>& wrappedKey, const PackKeyTag& tag) {
  // What the run stored here: its pack and index (the stream's counts were
  // the same bytes on their way into the pack).
  uploaded_ = storeRunPack({.writer = *packWriter_,
                            .catalog = *catalog_,
                            .backend = *destination_.backend,
                            .tag = tag,
                            .number = runId_,
                            .log = log_,
                            .wording = {.idxTaken = "; the pack was removed and nothing was overwritten"},
                            .beforeIndex = [this] { lock_->verifyHeld(); }});
  packWriter_->shutdown();
  // A lapsed lock means a cleanup may have deleted a pack this run relies on.
  lock_->verifyHeld();

  // The number the manifest records is the one it is stored under (or one
  // a little past it, when another run takes that name meanwhile).
  runId_.followClockSetBack();
  // The caller's header is const and may carry another number, so a copy gets this destination's
  // own.
  SqlManifestHeader numbered = header;
  numbered.runNumber = runId_.value();
  const nlohmann::ordered_json manifest = buildSqlManifest(numbered, entries_);
  const std::string firstKey = manifestsPrefix(userId_, setId_) + std::to_string(runId_.value()) + ".json";
  // Logs the first name tried; the key returned below can differ when that name is taken.
  log_.phase("manifest", {{"key", firstKey},
                          {"destination", destination_.label},
                          {"databases", static_cast<std::int64_t>(entries_.size())}});
  // Key parameters, data key and wrapped key go in together or not at all: without a data key all
  // three are empty, even if the caller passed the other two. The encoded bytes are reused for
  // each name tried.
  const Bytes bytes = encodeManifestIsolated(manifest, dataKey ? kdfParams : std::nullopt,
                                             dataKey ? std::optional<Bytes>(dataKey->copy()) : std::nullopt,
                                             dataKey ? wrappedKey : std::nullopt);
  // Created, never written over: a manifest of another run under this name
  // moves this one to the next free name; the pack keeps its own.
  const std::string key = storeRunManifest(
      {.number = runId_,
       .log = log_,
       .keyFor = [this](std::int64_t n) { return manifestsPrefix(userId_, setId_) + std::to_string(n) + ".json"; },
       .create = [&](const std::string& k) { return destination_.backend->create(k, bytes); },
       .sizeBytes = static_cast<std::int64_t>(bytes.size()),
       .readBackFrom = destination_.backend.get(),
       .written = [&] { return std::make_unique<SpanSource>(bytes); }});
  // The lock is checked once more with the manifest in place, and released only after that.
  if (lock_) {
    lock_->verifyHeldAfter(key);
    lock_->release();
  }
  return key;
}

// Either pointer is null when open() did not get that far. Each step has its own try, so a failed
// writer shutdown still lets the lock go. The pointers are not reset, so shutdown and release are
// called again when the destructor follows finish() or an earlier close().
void SqlDestinationStore::close() {
  if (packWriter_) {
    try {
      packWriter_->shutdown();
    } catch (const std::exception& e) {
      log_.error(std::string("pack writer shutdown failed: ") + e.what());
    }
  }
  if (lock_) {
    try {
      lock_->release();
    } catch (const std::exception& e) {
      log_.error(std::string("store lock release failed: ") + e.what());
    }
  }
}

}  // namespace corvane
