// The key side of a data-key rotation: minting the new key, reverting to the
// previous one, and forgetting the previous one when the rotation is done.
#include "common/errors.h"
#include "platform/atomic_file.h"
#include "services/database/local_db.h"
#include "services/keys/argon2_kdf.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_key_state.h"
#include "services/keys/machine_keystore.h"
#include "services/keys/rotation_record.h"

namespace corvane {

using key_service_detail::buildV2Verifier;
using key_service_detail::diagnostic;
using key_service_detail::makeEncryptor;
using key_service_detail::tryDecrypt;
using Event = EncryptionAuditEventType;
using Outcome = EncryptionAuditOutcome;
using Kind = EncryptionUnlockError;

void EncryptionKeyService::beginDekRotation(const std::string& passphrase) {
  std::optional<SecretBytes> active;
  std::optional<Bytes> wrapped;
  std::optional<KdfParams> params;
  bool rotationOpen;
  {
    std::lock_guard lock(mutex_);
    if (held_->activeDek) active = held_->activeDek->clone();
    wrapped = held_->wrappedDek;
    params = held_->kdfParams;
    rotationOpen = held_->previousDek.has_value();
  }
  if (!active || !params) {
    refuse(Event::rotationBegin, "Not unlocked — unlock before rotating", Kind::notConfigured,
           "Encryption is not unlocked. Unlock before rotating.");
  }
  if (!wrapped) {
    refuse(Event::rotationBegin, "Legacy v1 verifier — rotation requires v2 indirection", Kind::corruptKdfParams,
           "DEK rotation requires v2 (master-key indirection) encryption. Reset encryption and set a new passphrase "
           "to migrate.");
  }
  // After a restart the previous key is not in memory, yet objects may still
  // be under it: the record beside the key files and the progress rows say
  // so. A second rotation now would make the new key "previous" and forget
  // the one those objects are under.
  if (!rotationOpen) rotationOpen = rotationRecordOpen() || db_.activeDekRotationId() || db_.unfinishedDekRotationId();
  if (rotationOpen) {
    refuse(Event::rotationBegin, "Rotation already in progress", Kind::corruptKdfParams,
           "A DEK rotation is already in progress. Resume or abort it before starting a new one.");
  }
  SecretBytes kekBytes = deriveKey(passphrase, *params);
  auto kek = makeEncryptor(kekBytes.span());
  std::optional<SecretBytes> unwrapped = tryDecrypt(*kek, *wrapped);
  if (!unwrapped) {
    refuse(Event::rotationBegin, "Wrong passphrase", Kind::wrongPassphrase,
           "Passphrase does not match the active encryption setup");
  }
  if (unwrapped->size() != kDataKeySize || !constantTimeEquals(unwrapped->span(), active->span())) {
    refuse(Event::rotationBegin, "Active DEK does not match persisted wrapped DEK", Kind::corruptKdfParams,
           "Active DEK does not match the persisted wrapped DEK");
  }
  try {
    SecretBytes newDek(randomBytes(kDataKeySize));
    Bytes newWrapped = kek->encrypt(newDek.span());
    std::string startedAt = nowUtcIso();
    // The record first: once the verifier names the new key, the previous
    // one must be findable after any crash.
    const std::filesystem::path record = rotationRecordFile();
    writeRotationRecord(record, RotationRecord{*wrapped, newWrapped, startedAt, std::nullopt});
    try {
      writeVerifierFile(keyFilePaths(), buildV2Verifier(*kek, newWrapped));
    } catch (...) {
      try {
        removeRotationRecord(record);
      } catch (const std::exception& e) {
        diagnostic(std::string("EncryptionKeyService.beginDekRotation: ") + e.what());
      }
      throw;
    }

    std::string previousFingerprint = dekFingerprintHex(active->span());
    std::string newFingerprint = dekFingerprintHex(newDek.span());
    auto encryptor = makeEncryptor(newDek.span());
    {
      std::lock_guard lock(mutex_);
      held_->previousDek = std::move(held_->activeDek);
      held_->previousWrappedDek = std::move(held_->wrappedDek);
      held_->activeDek = std::move(newDek);
      held_->wrappedDek = newWrapped;
      held_->encryptor = std::move(encryptor);
      held_->rotationStartedAt = startedAt;
    }
    refreshServiceKeystoreIfPolicyOn();
    safeAudit(Event::rotationBegin, Outcome::success, "DEK rotation started — new key minted",
              Json{{"rotation_started_at", startedAt},
                   {"previous_dek_fingerprint", previousFingerprint},
                   {"new_dek_fingerprint", newFingerprint}});
  } catch (const std::exception& e) {
    safeAudit(Event::rotationBegin, Outcome::failure, "Failed to persist new wrapped DEK",
              Json{{"error_class", errorClassName(e)}});
    throw;
  }
}

void EncryptionKeyService::abortDekRotation(const std::string& passphrase) {
  std::optional<SecretBytes> previous;
  std::optional<Bytes> previousWrapped;
  std::optional<KdfParams> params;
  {
    std::lock_guard lock(mutex_);
    if (held_->previousDek) previous = held_->previousDek->clone();
    previousWrapped = held_->previousWrappedDek;
    params = held_->kdfParams;
  }
  if (!previous || !previousWrapped || !params) {
    refuse(Event::rotationAborted, "No rotation in progress", Kind::corruptKdfParams, "No rotation in progress to abort");
  }
  SecretBytes kekBytes = deriveKey(passphrase, *params);
  auto kek = makeEncryptor(kekBytes.span());
  std::optional<SecretBytes> unwrapped = tryDecrypt(*kek, *previousWrapped);
  if (!unwrapped) {
    refuse(Event::rotationAborted, "Wrong passphrase", Kind::wrongPassphrase,
           "Passphrase does not match the rotation's starting setup");
  }
  if (!constantTimeEquals(unwrapped->span(), previous->span())) {
    refuse(Event::rotationAborted, "Cached previous DEK does not match persisted wrapped form", Kind::corruptKdfParams,
           "Cached previous DEK does not match the persisted wrapped form");
  }
  try {
    writeVerifierFile(keyFilePaths(), buildV2Verifier(*kek, *previousWrapped));
    auto encryptor = makeEncryptor(previous->span());
    std::optional<std::string> discarded;
    std::optional<std::string> startedAt;
    std::string restored = dekFingerprintHex(previous->span());
    {
      std::lock_guard lock(mutex_);
      if (held_->activeDek) discarded = dekFingerprintHex(held_->activeDek->span());
      startedAt = held_->rotationStartedAt;
      held_->activeDek = std::move(held_->previousDek);  // the discarded key is zeroed here
      held_->wrappedDek = std::move(held_->previousWrappedDek);
      held_->encryptor = std::move(encryptor);
      held_->previousDek.reset();
      held_->previousWrappedDek.reset();
      held_->rotationStartedAt.reset();
    }
    // The keystore follows the verifier before the record goes: killed in
    // between, a keystore still holding the discarded key is told apart by
    // the record (and by the verifier, which every keystore unlock checks).
    keystoreAfterRotationEnds();
    removeRotationRecord(rotationRecordFile());
    Json metadata = Json{{"rotation_started_at", startedAt ? Json(*startedAt) : Json()},
                         {"rotation_aborted_at", nowUtcIso()}};
    if (discarded) metadata["discarded_dek_fingerprint"] = *discarded;
    metadata["restored_dek_fingerprint"] = restored;
    safeAudit(Event::rotationAborted, Outcome::success, "DEK rotation aborted — reverted to previous key", metadata);
  } catch (const std::exception& e) {
    safeAudit(Event::rotationAborted, Outcome::failure, "Failed to revert verifier to previous wrapped DEK",
              Json{{"error_class", errorClassName(e)}});
    throw;
  }
}

void EncryptionKeyService::completeDekRotation() {
  std::optional<std::string> fingerprint;
  std::optional<std::string> startedAt;
  {
    std::lock_guard lock(mutex_);
    if (held_->activeDek) fingerprint = dekFingerprintHex(held_->activeDek->span());
    startedAt = held_->rotationStartedAt;
    held_->previousDek.reset();  // zeroed by SecretBytes
    held_->previousWrappedDek.reset();
    held_->rotationStartedAt.reset();
  }
  // The keystore first, then the record, as an abort does.
  keystoreAfterRotationEnds();
  try {
    removeRotationRecord(rotationRecordFile());
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.completeDekRotation: ") + e.what());
  }
  Json metadata = Json{{"rotation_started_at", startedAt ? Json(*startedAt) : Json()},
                       {"rotation_completed_at", nowUtcIso()}};
  if (fingerprint) metadata["active_dek_fingerprint"] = *fingerprint;
  safeAudit(Event::rotationComplete, Outcome::success, "DEK rotation finalized — previous key cleared", metadata);
}

std::filesystem::path EncryptionKeyService::rotationRecordFile() const {
  return rotationRecordPath(keyFilePaths().verifierPath);
}

bool EncryptionKeyService::rotationRecordOpen() {
  std::optional<RotationRecord> record;
  try {
    record = readRotationRecord(rotationRecordFile());
  } catch (const std::exception& e) {
    // Unreadable is not "no rotation": the previous key may be in it.
    diagnostic(std::string("EncryptionKeyService.rotationRecordOpen: ") + e.what());
    return true;
  }
  if (!record) return false;
  std::optional<Bytes> held = masterKeyEnvelope();
  if (!held) return true;
  // A record whose previous key is the one in force was left by a start
  // that never reached the verifier: no object is under its new key.
  for (const RotationRecord::Pair& pair : record->pairs()) {
    if (constantTimeEquals(pair.previousWrapped, *held)) return false;
  }
  return true;
}

EncryptionKeyService::KeyStanding EncryptionKeyService::standingOf(const Bytes& wrapped) {
  std::optional<Bytes> verifier;
  try {
    verifier = readFileIfExists(keyFilePaths().verifierPath);
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.standingOf: ") + e.what());
    return KeyStanding::cannotTell;
  }
  if (!verifier) return KeyStanding::cannotTell;
  // A v1 setup has no wrapped key: no wrapped key is its key.
  if (!isV2Verifier(*verifier)) return KeyStanding::notNamed;
  const Bytes named = unpackV2Verifier(*verifier).first;
  if (constantTimeEquals(named, wrapped)) return KeyStanding::inUse;
  try {
    if (const std::optional<RotationRecord> record = readRotationRecord(rotationRecordFile())) {
      for (const RotationRecord::Pair& pair : record->pairs()) {
        if (constantTimeEquals(pair.newWrapped, named) && constantTimeEquals(pair.previousWrapped, wrapped)) {
          return KeyStanding::previousOfOpenRotation;
        }
      }
    }
  } catch (const std::exception& e) {
    // Unreadable is not "no rotation": the previous key may be in it.
    diagnostic(std::string("EncryptionKeyService.standingOf: ") + e.what());
    return KeyStanding::cannotTell;
  }
  return KeyStanding::notNamed;
}

void EncryptionKeyService::holdPrevious(SecretBytes dek, Bytes wrapped, std::optional<std::string> startedAt) {
  std::lock_guard lock(mutex_);
  held_->previousDek = std::move(dek);
  held_->previousWrappedDek = std::move(wrapped);
  held_->rotationStartedAt = std::move(startedAt);
}

void EncryptionKeyService::adoptRotationRecord(AesGcmEncryptor& kek, const SecretBytes& activeDek) {
  if (previousDek()) return;
  const std::filesystem::path path = rotationRecordFile();
  try {
    std::optional<RotationRecord> record = readRotationRecord(path);
    if (!record) return;
    // The pair wrapped under this pass phrase: the main one, or the one a
    // pass phrase change cut short had written beside it.
    for (const RotationRecord::Pair& pair : record->pairs()) {
      std::optional<SecretBytes> newKey = tryDecrypt(kek, pair.newWrapped);
      if (!newKey || !constantTimeEquals(newKey->span(), activeDek.span())) continue;
      std::optional<SecretBytes> previous = tryDecrypt(kek, pair.previousWrapped);
      if (!previous || previous->size() != kDataKeySize) {
        diagnostic("EncryptionKeyService.unlock: the open rotation's previous key does not open with this pass phrase; "
                   "resume or abort the rotation with the pass phrase its record was written under");
        return;
      }
      if (record->rewrapped) {
        // A pass phrase change stopped half-way: the pair this pass phrase
        // opens becomes the record's only one.
        writeRotationRecord(path, RotationRecord{pair.previousWrapped, pair.newWrapped, record->startedAt, std::nullopt});
        diagnostic("EncryptionKeyService.unlock: the open rotation's record now follows the pass phrase in force");
      }
      holdPrevious(std::move(*previous), pair.previousWrapped, record->startedAt);
      return;
    }
    std::optional<SecretBytes> previous = tryDecrypt(kek, record->previousWrapped);
    if (previous && constantTimeEquals(previous->span(), activeDek.span())) {
      // The verifier names the record's previous key: a start that never
      // reached the verifier, or an abort that did. The keystore follows
      // the verifier before the record goes, so that no process unlocks
      // from it with the record's new key afterwards.
      diagnostic("EncryptionKeyService.unlock: removing the record of a key rotation the key files no longer name");
      if (auto failure = refreshServiceKeystoreIfPolicyOn()) diagnostic("EncryptionKeyService.unlock: " + *failure);
      removeRotationRecord(path);
    }
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.unlock (open rotation): ") + e.what());
  }
}

void EncryptionKeyService::adoptRotationFromKeystore(const Bytes& activeWrapped) {
  if (previousDek()) return;
  try {
    std::optional<RotationRecord> record = readRotationRecord(rotationRecordFile());
    std::optional<RotationRecord::Pair> pair = record ? record->pairFor(activeWrapped) : std::nullopt;
    if (!pair) return;
    KeystoreReadOutcome previous =
        ServiceScopedKeystore::readWithOutcome(protector_, ServiceScopedKeystore::resolvePreviousPath());
    if (!previous.material || !constantTimeEquals(previous.material->wrappedEnvelope, pair->previousWrapped)) {
      diagnostic("EncryptionKeyService.unlockFromServiceKeystore: the open rotation's previous key is not in the "
                 "keystore; unlock with the pass phrase to read what is still under it");
      return;
    }
    holdPrevious(SecretBytes{ByteSpan(previous.material->activeDek)}, pair->previousWrapped, record->startedAt);
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.unlockFromServiceKeystore (open rotation): ") + e.what());
  }
}

void EncryptionKeyService::keystoreAfterRotationEnds() {
  if (isBackgroundRotationAllowed()) {
    // "Stay unlocked" stays true: the key in force replaces the one cached.
    if (auto failure = refreshServiceKeystoreIfPolicyOn()) diagnostic("EncryptionKeyService: " + *failure);
  } else {
    clearServiceKeystore();
  }
}

}  // namespace corvane
