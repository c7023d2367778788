// Aborting a rotation: everything already moved to the new key (packs,
// chunk objects, manifests, also those a backup wrote under the new key
// while the rotation was open) goes back under the previous key first, and
// only then does the key service revert. Without that step every restore
// point rewritten before the abort would be left under a key the abort
// discards.
//
// What makes it safe at every moment:
//  - it is refused, before anything moves, while any point this machine
//    recorded storing (moved or not) is not listed: one away on the new key
//    would be left under the key the abort discards;
//  - once it begins no row says "done": killed part-way, it is finished by
//    Abort again, or by Resume, which then moves every point again;
//  - a manifest that vanishes during it (a drive unplugged) stops it, and
//    its writes never make a store's folder anew (refuseNewStoreFolders);
//  - before the new key goes, every point is read back under the previous
//    key and every pack walked again, with the locks of every set held until
//    the key service has reverted, so nothing a backup stores meanwhile is
//    left under the new key.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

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

namespace {

std::map<std::string, std::string> rowStatuses(LocalDb& db, const std::string& rotationId) {
  std::map<std::string, std::string> statusOf;
  for (const Json& row : db.listDekRotationProgress(rotationId)) {
    if (row.contains("manifest_storage_key") && row["manifest_storage_key"].is_string() && row.contains("status") &&
        row["status"].is_string()) {
      statusOf[row["manifest_storage_key"].get<std::string>()] = row["status"].get<std::string>();
    }
  }
  return statusOf;
}

}  // namespace

bool DekRotationService::clearRowsOfAnEndedRotation(const std::string& rotationId) {
  if (keys_.previousDek() || keys_.rotationRecordOpen()) return false;
  std::cerr << "DekRotationService: the rows of rotation " << rotationId
            << " outlived its keys (the key service had ended it when the process stopped); they are cleared\n";
  db_.clearDekRotation(rotationId);
  db_.saveSetting(kAbortBegunSetting, "");
  safeAudit(EncryptionAuditEventType::rotationProgress, EncryptionAuditOutcome::success,
            "Rotation rows cleared: the rotation had ended when its process stopped",
            Json{{"rotation_id", rotationId}});
  return true;
}

void DekRotationService::abort(const std::string& passphrase) {
  std::optional<std::string> id = openOrPlannedRotationId();
  if (!id) throw StateError("No rotation to abort.");
  RotationWalkEnumerator enumerate;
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
  if (clearRowsOfAnEndedRotation(*id)) return;

  // Checks the pass phrase against the previous envelope before any data moves.
  RotationKeys keys = obtainKeys(passphrase, true);
  if (!enumerate) throw StateError("DekRotationService.manifestEnumerator not configured.");
  // Every point, moved or not, must be listed; refused here, before
  // anything moves (RotationShortfallError names the destination).
  std::vector<RotationManifestEntry> entries = enumerate(RotationWalk::abort);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.manifestStorageKey < b.manifestStorageKey; });
  // From here on the rows may no longer say "done": points move back one
  // after another, and a process killed part-way leaves them under either
  // key. A resume then moves every point again. The page and `encryption
  // status` say that an abort began.
  db_.saveSetting(kAbortBegunSetting, *id);
  for (const auto& [key, status] : rowStatuses(db_, *id)) {
    if (status != "pending" && status != "in_progress") db_.updateDekRotationStatus(*id, key, "in_progress", std::nullopt);
  }
  // Moving a set back rewrites what its backups read, as rotating it did;
  // the locks taken for the proof stay held until the key service reverted
  // (declared after the listing whose backends they lock).
  RotationSetLocks locks(*id, options_.storeLocks, nullptr);
  revertAll(*id, keys, entries, enumerate, locks);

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
    // Nothing is under the discarded key any more. The unlock with the pass
    // phrase holds the restored key, writes the machine keystore with it,
    // and only then removes the record (which now names the verifier's key
    // as its previous one): killed before the keystore followed, the record
    // is still there to say which key the keystore holds.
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
  db_.saveSetting(kAbortBegunSetting, "");
  std::error_code ec;
  std::filesystem::remove(rotationStateFile(), ec);
}

void DekRotationService::revertEntry(const std::string& rotationId, const RotationManifestEntry& entry,
                                     RotationPass& back, const std::map<std::string, std::string>& statusOf,
                                     bool chunkObjects) {
  back.rekeyPacksOf(entry);
  std::optional<Bytes> stored = entry.backend->get(entry.manifestStorageKey);
  if (!stored) {
    // Deleted on purpose by a backup's retention, or gone with its drive:
    // only the first lets the abort go on.
    if (prunedMidWalk(rotationId, entry)) return;
    throw StateError("Manifest disappeared mid-abort: " + entry.manifestStorageKey +
                     " (is the drive connected?); no key was discarded");
  }
  const Json manifest = parseManifestBytes(*stored);
  AesGcmEncryptor& bodyKey = resolveBodyKey(manifest, back.target, back.other);
  auto status = statusOf.find(entry.manifestStorageKey);
  const bool untouched = status == statusOf.end() || status->second == "pending";
  // Under the previous key already (or in the clear, never moved).
  const bool settled = &bodyKey == &back.target && !manifest.contains("previous_master_key_envelope");
  if (settled && (untouched || !chunkObjects)) return;
  const Json body = plaintextManifestBody(manifest, bodyKey);
  // A rotation stopped between a manifest's chunk objects and the manifest
  // itself left the objects moved: they go back whatever the manifest says.
  if (chunkObjects) {
    for (const std::string& key : rotationChunkKeys(body)) rekeyChunkObject(*entry.backend, key, back.target, back.other);
  }
  if (settled) return;
  Json rewritten = wrapManifestWithBodyEncryption(back.target, body, back.params, back.envelopeOrNone());
  if (!entry.backend->put(entry.manifestStorageKey, manifestBytes(rewritten))) {
    throw StateError("Failed to write rewritten manifest " + entry.manifestStorageKey + " to " +
                     entry.backend->name());
  }
}

void DekRotationService::revertAll(const std::string& rotationId, RotationKeys& keys,
                                   const std::vector<RotationManifestEntry>& entries,
                                   const RotationWalkEnumerator& enumerate, RotationSetLocks& locks) {
  const std::map<std::string, std::string> statusOf = rowStatuses(db_, rotationId);
  // By the destination's identity: each listing builds its own backends.
  std::set<std::pair<std::string, std::string>> handled;
  RotationPass back(*keys.oldKey, *keys.newKey, keys.params, keys.previousEnvelope, nullptr, keys.startedAt);
  // Set by set, each set's lock held while its points move back.
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const RotationManifestEntry& entry = entries[at];
    locks.hold(entry);
    struct ReleaseAfter {
      RotationSetLocks& locks;
      const std::vector<RotationManifestEntry>& entries;
      std::size_t at;
      ~ReleaseAfter() { locks.releaseAfter(entries, at); }
    } releaseAfter{locks, entries, at};
    revertEntry(rotationId, entry, back, statusOf, true);
    if (entry.backend) handled.insert({entry.backend->identity(), entry.manifestStorageKey});
  }

  // The proof, over fresh listings (what a backup stored under the new key
  // meanwhile is in them, also a backup that was storing when the first
  // listing was made), with every set's lock kept until the caller has
  // reverted the key service: every pack is walked again, and every point
  // read back under the previous key (moved now if it is not).
  back.packsDone.clear();
  walkEveryPoint(enumerate, RotationWalk::abort, {}, locks, [&](const RotationManifestEntry& entry) {
    revertEntry(rotationId, entry, back, statusOf, !handled.contains({entry.backend->identity(), entry.manifestStorageKey}));
    std::optional<Bytes> stored = entry.backend->get(entry.manifestStorageKey);
    if (!stored) {
      if (prunedMidWalk(rotationId, entry)) return;
      throw StateError("Manifest disappeared mid-abort: " + entry.manifestStorageKey +
                       " (is the drive connected?); no key was discarded");
    }
    const Json manifest = parseManifestBytes(*stored);
    if (&resolveBodyKey(manifest, back.target, back.other) != &back.target ||
        manifest.contains("previous_master_key_envelope")) {
      throw StateError("Manifest " + entry.manifestStorageKey +
                       " is still under the key the abort would discard; no key was discarded");
    }
  });
}

}  // namespace corvane
