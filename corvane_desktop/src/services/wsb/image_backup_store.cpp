// The end of an image or System State run: the pack and its index, the
// manifest, created under names no other run took, and the clean-up.

#include "services/wsb/image_backup_run_internal.h"

#include "services/catalog/point_identity.h"
#include "services/catalog/run_manifest_store.h"
#include "services/catalog/run_pack_file.h"
#include "services/catalog/run_pack_store.h"

namespace corvane::image_backup {

// Fills the caller's writer options in with the run's own pack file, which is tied to the backend,
// the pack key and the run's start time.
PackWriterIsolateOptions ImageBackupRun::packWriterOptions(const std::string& packKey) {
  return withRunPackFile(options_.packWriter, *backend_, packKey, runStartMs_);
}

// Needs packWriter_ and storeLock_ set, since both are dereferenced unchecked. The beforeIndex
// hook checks the store lock again, because once it has lapsed a chunk cleanup may delete packs
// that this run's index and manifest count on.
std::int64_t ImageBackupRun::storePack(ChunkResolver& catalog, const PackKeyTag& tag) {
  return storeRunPack({.writer = *packWriter_,
                       .catalog = catalog,
                       .backend = *backend_,
                       .tag = tag,
                       .number = runId_,
                       .log = log_,
                       .beforeIndex = [this] { storeLock_->verifyHeld(); }});
}

// Fills an ordered JSON object, so the keys are stored in the order they are set here. The result
// is encoded to bytes once, encrypted when there is a data key, and the key returned is the one
// storeRunManifest settled on.
std::string ImageBackupRun::writeManifest(const OrderedJson& files, const std::string& versionId,
                                          const std::optional<SecretBytes>& dataKey, const RunCompleteness& run) {
  OrderedJson m;
  m["version"] = 1;
  m["type"] = kind_.type;
  m["backup_set_id"] = set_.id();
  m["backup_set_name"] = set_.name();
  m["user_id"] = userId_;
  m["started_at"] = localIsoString(startWall_);
  m["completed_at"] = localIsoString(std::chrono::system_clock::now());
  // The number the manifest records is the one it is stored under (or one
  // a little past it, when another run takes that name meanwhile).
  runId_.followClockSetBack();
  m[kRunNumberField] = runId_.value();
  m["destination_id"] = set_.destinationId();
  m["storage_prefix"] = "users/" + userId_ + "/sets/" + set_.id() + "/" + kind_.type + "/chunks";
  m["computer_name"] = computer_;
  writeRunCompleteness(m, run);
  // Held in a named object because items() refers to it without copying, so a temporary would be
  // gone while the loop runs. A key already set above keeps its place but takes the kind's value.
  if (kind_.keysBeforeFiles) {
    const OrderedJson keys = kind_.keysBeforeFiles(versionId, computer_);
    for (const auto& [k, v] : keys.items()) m[k] = v;
  }
  m["files"] = files;
  if (kind_.keysAfterFiles) {
    const OrderedJson keys = kind_.keysAfterFiles(versionId, computer_);
    for (const auto& [k, v] : keys.items()) m[k] = v;
  }
  // All three stay empty for a plaintext run. With a data key, missing KDF parameters end the run
  // here, before any manifest is stored.
  std::optional<KdfParams> kdf;
  std::optional<Bytes> key, wrapped;
  if (dataKey) {
    kdf = keys_.kdfParams();
    if (!kdf) throw StateError("manifest encrypt requested without kdf_params");
    key = dataKey->copy();
    wrapped = keys_.masterKeyEnvelope();
  }
  // The key tried first; the manifest may end up under a later number, so this log line can differ
  // from the key returned.
  const std::string manifestKey = manifestKeyFor(userId_, set_.id(), runId_.value());
  log_.phase("manifest", {{"key", manifestKey},
                          {"files", static_cast<std::int64_t>(files.size())},
                          {"computer_name", computer_},
                          {"version_id", versionId}});
  // Every name tried below gets these same bytes. If number 1000 is taken and the manifest is
  // created under 1001, the number recorded inside it is still 1000.
  Bytes bytes = encodeManifestIsolated(m, kdf, key, wrapped);
  if (key) secureZero(*key);
  // Created, never written over: a manifest of another run under this name
  // moves this one to the next free number (the pack keeps its own).
  return storeRunManifest({.number = runId_,
                           .log = log_,
                           .keyFor = [this](std::int64_t n) { return manifestKeyFor(userId_, set_.id(), n); },
                           .create = [&](const std::string& key) { return backend_->create(key, bytes); },
                           .sizeBytes = static_cast<std::int64_t>(bytes.size()),
                           .readBackFrom = backend_.get(),
                           .written = [&] { return std::make_unique<SpanSource>(bytes); }});
}

// A failed removal or writer shutdown is logged instead of thrown, so the steps after it still
// run. The order matters: the pack writer is shut down before the store lock is released, and the
// log is closed last because the steps above write to it.
void ImageBackupRun::cleanup() {
  report("cleanup", "removing staging directory");
  // Set only while the tree stands at the volume's root; a tree moved into the staging folder goes
  // with that folder below.
  if (rootTree_ && entryExists(*rootTree_)) {
    std::error_code ec;
    fs::remove_all(*rootTree_, ec);
    if (ec) log_.error("failed to delete " + rootTree_->string() + ": " + ec.message());
  }
  if (staging_) {
    if (std::optional<std::string> error = staging_->remove()) {
      log_.error("failed to delete staging " + staging_->displayPath() + ": " + *error +
                 " — this directory may need manual cleanup");
    } else {
      log_.info("staging_cleanup deleted=" + staging_->displayPath());
    }
  }
  // The writer and the lock are both tested for null, as a run that ended early may have made
  // neither.
  if (packWriter_) {
    try {
      packWriter_->shutdown();
    } catch (const std::exception& e) {
      log_.error(std::string("pack writer shutdown failed: ") + e.what());
    }
  }
  if (storeLock_) storeLock_->release();
  log_.close();
}

}  // namespace corvane::image_backup
