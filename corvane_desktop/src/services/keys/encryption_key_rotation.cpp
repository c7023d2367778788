// The key side of a data-key rotation: minting the new key, reverting to the
// previous one, and forgetting the previous one when the rotation is done.
#include "common/errors.h"
#include "services/keys/argon2_kdf.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_key_state.h"

namespace corvane {

using key_service_detail::buildV2Verifier;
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
    writeVerifierFile(keyFilePaths(), buildV2Verifier(*kek, newWrapped));

    std::string startedAt = nowUtcIso();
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
    clearServiceKeystore();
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
  clearServiceKeystore();
  Json metadata = Json{{"rotation_started_at", startedAt ? Json(*startedAt) : Json()},
                       {"rotation_completed_at", nowUtcIso()}};
  if (fingerprint) metadata["active_dek_fingerprint"] = *fingerprint;
  safeAudit(Event::rotationComplete, Outcome::success, "DEK rotation finalized — previous key cleared", metadata);
}

}  // namespace corvane
