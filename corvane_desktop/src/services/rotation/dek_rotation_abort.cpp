// Aborting a rotation: everything already moved to the new key (packs,
// chunk objects, manifests, also those a backup wrote under the new key
// while the rotation was open) goes back under the previous key first, and
// only then does the key service revert. Without that step every restore
// point rewritten before the abort would be left under a key the abort
// discards.
#include <iostream>
#include <map>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "platform/atomic_file.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_files.h"
#include "services/keys/rotation_record.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/rotation/manifest_rekey.h"
#include "services/rotation/rotation_pass.h"
#include "services/rotation/rotation_set_locks.h"

namespace corvane {

void DekRotationService::abort(const std::string& passphrase) {
  std::optional<std::string> id = openOrPlannedRotationId();
  if (!id) throw StateError("No rotation to abort.");
  RotationManifestEnumerator enumerate;
  {
    // A rotation running on another thread stops at its next item first.
    std::unique_lock lock(mu_);
    if (running_) {
      stopRequested_ = true;
      cv_.wait(lock, [&] { return !running_; });
    }
    running_ = *id;
    stopRequested_ = false;
    enumerate = enumerator_;
  }
  RunningSlotRelease release(*this);

  // Checks the pass phrase against the previous envelope before any data moves.
  RotationKeys keys = obtainKeys(passphrase, true);
  if (!enumerate) throw StateError("DekRotationService.manifestEnumerator not configured.");
  revertAll(*id, keys, enumerate);

  if (keys_.previousDek()) {
    keys_.abortDekRotation(passphrase);  // its errors reach the caller; nothing is deleted then
  } else {
    // After a restart the key service knows nothing of the rotation: the
    // verifier goes back to the previous wrapped key, and the key service
    // unlocks it again.
    if (!keys.kek) throw StateError("No rotation in progress to abort");
    auto kekEncryptor = createAesGcmEncryptor(keys.kek->span());
    Bytes check = kekEncryptor->encrypt(randomBytes(kDataKeySize));
    writeVerifierFile(keys_.keyFilePaths(), packV2Verifier(keys.previousEnvelope, check));
    Bytes discarded = keys.newKey->keyBytes();
    Bytes restored = keys.oldKey->keyBytes();
    const std::string discardedFp = dekFingerprintHex(discarded);
    const std::string restoredFp = dekFingerprintHex(restored);
    secureZero(discarded);
    secureZero(restored);
    // Nothing is under the discarded key any more: its record goes before
    // the key service unlocks the restored one.
    removeRotationRecord(rotationStateFile());
    keys_.lock();
    keys_.unlock(passphrase);
    safeAudit(EncryptionAuditEventType::rotationAborted, EncryptionAuditOutcome::success,
              "DEK rotation aborted — reverted to previous key",
              Json{{"rotation_started_at", keys.startedAt ? Json(*keys.startedAt) : Json()},
                   {"rotation_aborted_at", utcIsoString(options_.clock())},
                   {"discarded_dek_fingerprint", discardedFp},
                   {"restored_dek_fingerprint", restoredFp}});
  }
  db_.clearDekRotation(*id);
  std::error_code ec;
  std::filesystem::remove(rotationStateFile(), ec);
}

void DekRotationService::revertAll(const std::string& rotationId, RotationKeys& keys,
                                   const RotationManifestEnumerator& enumerate) {
  std::map<std::string, std::string> statusOf;
  for (const Json& row : db_.listDekRotationProgress(rotationId)) {
    if (row.contains("manifest_storage_key") && row["manifest_storage_key"].is_string() && row.contains("status") &&
        row["status"].is_string()) {
      statusOf[row["manifest_storage_key"].get<std::string>()] = row["status"].get<std::string>();
    }
  }
  RotationPass back(*keys.oldKey, *keys.newKey, keys.params, keys.previousEnvelope, nullptr, keys.startedAt);
  // Moving a set back rewrites what its backups read, as rotating it did.
  RotationSetLocks locks(rotationId, options_.storeLocks, nullptr);
  const std::vector<RotationManifestEntry> entries = enumerate();
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const RotationManifestEntry& entry = entries[at];
    locks.hold(entry);
    struct ReleaseAfter {
      RotationSetLocks& locks;
      const std::vector<RotationManifestEntry>& entries;
      std::size_t at;
      ~ReleaseAfter() { locks.releaseAfter(entries, at); }
    } releaseAfter{locks, entries, at};
    back.rekeyPacksOf(entry);
    std::optional<Bytes> stored = entry.backend->get(entry.manifestStorageKey);
    if (!stored) continue;
    const Json manifest = parseManifestBytes(*stored);
    AesGcmEncryptor& bodyKey = resolveBodyKey(manifest, back.target, back.other);
    auto status = statusOf.find(entry.manifestStorageKey);
    const bool untouched = status == statusOf.end() || status->second == "pending";
    if (&bodyKey == &back.target && !manifest.contains("previous_master_key_envelope") && untouched) continue;
    const Json body = plaintextManifestBody(manifest, bodyKey);
    for (const std::string& key : rotationChunkKeys(body)) rekeyChunkObject(*entry.backend, key, back.target, back.other);
    Json rewritten = wrapManifestWithBodyEncryption(back.target, body, back.params, back.envelopeOrNone());
    if (!entry.backend->put(entry.manifestStorageKey, manifestBytes(rewritten))) {
      throw StateError("Failed to write rewritten manifest " + entry.manifestStorageKey + " to " +
                       entry.backend->name());
    }
  }
}

}  // namespace corvane
