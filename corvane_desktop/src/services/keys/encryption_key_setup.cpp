// Setting up, unlocking, changing the pass phrase and importing a setup.
#include <filesystem>

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "services/keys/argon2_kdf.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_key_state.h"
#include "services/keys/rotation_record.h"

namespace corvane {

using key_service_detail::buildV2Verifier;
using key_service_detail::makeEncryptor;
using key_service_detail::tryDecrypt;
using Event = EncryptionAuditEventType;
using Outcome = EncryptionAuditOutcome;
using Kind = EncryptionUnlockError;

void EncryptionKeyService::setPassphrase(const std::string& passphrase) {
  recordCipherBackendIfChanged();
  if (isConfigured()) {
    refuse(Event::setPassphrase, "Already configured (use Change Passphrase to rotate)", Kind::corruptKdfParams,
           "Encryption is already configured on this machine. Use changePassphrase() to rotate.");
  }
  try {
    KdfParams params = options_.setupParams(randomBytes(16));
    SecretBytes kekBytes = deriveKey(passphrase, params);
    auto kek = makeEncryptor(kekBytes.span());
    SecretBytes dek(randomBytes(kDataKeySize));
    Bytes wrapped = kek->encrypt(dek.span());
    Bytes verifier = buildV2Verifier(*kek, wrapped);

    EncryptionPaths paths = keyFilePaths();
    writeKdfParamsFile(paths, params);
    writeVerifierFile(paths, verifier);

    std::string fingerprint = dekFingerprintHex(dek.span());
    holdActive(std::move(dek), params, wrapped);
    refreshServiceKeystoreIfPolicyOn();
    safeAudit(Event::setPassphrase, Outcome::success,
              "Encryption configured (Argon2id m=" + std::to_string(params.memoryKib) +
                  "KiB t=" + std::to_string(params.iterations) + " p=" + std::to_string(params.parallelism) + ")",
              Json{{"kdf_algorithm", params.algorithm},
                   {"kdf_memory_kib", params.memoryKib},
                   {"kdf_iterations", params.iterations},
                   {"kdf_parallelism", params.parallelism},
                   {"verifier_version", 2},
                   {"dek_fingerprint", fingerprint}});
  } catch (const std::exception& e) {
    safeAudit(Event::setPassphrase, Outcome::failure, "Failed to configure encryption",
              Json{{"error_class", errorClassName(e)}});
    throw;
  }
}

void EncryptionKeyService::unlock(const std::string& passphrase) {
  recordCipherBackendIfChanged();
  EncryptionPaths paths = keyFilePaths();
  std::error_code ec;
  if (!std::filesystem::exists(paths.kdfParamsPath, ec) || !std::filesystem::exists(paths.verifierPath, ec)) {
    refuse(Event::unlockFailed, "Not configured", Kind::notConfigured,
           "No encryption configured on this machine. Set a passphrase first.");
  }
  KdfParams params;
  try {
    Json json = Json::parse(toString(readFile(paths.kdfParamsPath)));
    params = KdfParams::fromJson(json);
  } catch (const std::exception&) {
    safeAudit(Event::unlockFailed, Outcome::failure, "KDF params file is corrupt");
    throw EncryptionKeyError(Kind::corruptKdfParams, "KDF params file is corrupt or unreadable",
                             std::current_exception());
  }
  Bytes verifier = readFile(paths.verifierPath);
  SecretBytes kekBytes = deriveKey(passphrase, params);
  auto kek = makeEncryptor(kekBytes.span());

  if (isV2Verifier(verifier)) {
    auto [wrapped, check] = unpackV2Verifier(verifier);
    std::optional<SecretBytes> dek = tryDecrypt(*kek, wrapped);
    std::optional<SecretBytes> checkPlain = tryDecrypt(*kek, check);
    if (!dek || !checkPlain) {
      refuse(Event::unlockFailed, "Wrong passphrase", Kind::wrongPassphrase,
             "Passphrase does not match the stored verifier", Json{{"verifier_version", 2}});
    }
    std::string fingerprint = dekFingerprintHex(dek->span());
    SecretBytes unlocked = dek->clone();
    holdActive(std::move(*dek), params, wrapped);
    // An open rotation (after a restart) gets its previous key back, so
    // that what is still under it stays readable and the rotation can be
    // resumed or aborted.
    adoptRotationRecord(*kek, unlocked);
    refreshServiceKeystoreIfPolicyOn();
    safeAudit(Event::unlock, Outcome::success, "Unlocked (verifier v2, master-key indirection)",
              Json{{"verifier_version", 2}, {"dek_fingerprint", fingerprint}});
    return;
  }

  if (!tryDecrypt(*kek, verifier)) {
    refuse(Event::unlockFailed, "Wrong passphrase", Kind::wrongPassphrase,
           "Passphrase does not match the stored verifier", Json{{"verifier_version", 1}});
  }
  // A v1 setup has no data key of its own: the KEK encrypts the data.
  std::string fingerprint = dekFingerprintHex(kekBytes.span());
  holdActive(std::move(kekBytes), params, std::nullopt);
  safeAudit(Event::unlock, Outcome::success, "Unlocked (legacy v1 verifier — direct derivation)",
            Json{{"verifier_version", 1}, {"dek_fingerprint", fingerprint}});
}

void EncryptionKeyService::changePassphrase(const std::string& oldPassphrase, const std::string& newPassphrase) {
  try {
    unlock(oldPassphrase);
  } catch (...) {
    safeAudit(Event::changePassphrase, Outcome::failure, "Old passphrase did not unlock");
    throw;
  }
  // The parameters (salt and costs) stay; kdf-params.json is not rewritten.
  std::optional<KdfParams> params;
  std::optional<SecretBytes> dek;
  std::optional<SecretBytes> previous;
  std::optional<std::string> startedAt;
  std::optional<Bytes> heldWrapped;
  std::optional<Bytes> heldPreviousWrapped;
  bool v2;
  {
    std::lock_guard lock(mutex_);
    params = held_->kdfParams;
    v2 = held_->wrappedDek.has_value();
    if (held_->activeDek) dek = held_->activeDek->clone();
    if (held_->previousDek) previous = held_->previousDek->clone();
    startedAt = held_->rotationStartedAt;
    heldWrapped = held_->wrappedDek;
    heldPreviousWrapped = held_->previousWrappedDek;
  }
  // While a rotation is open its record keeps both keys wrapped under the
  // pass phrase: they are wrapped again under the new one below. Without
  // the previous key at hand (a record this pass phrase does not open, or
  // one that cannot be read) that cannot be done, and the change would leave
  // the rotation to a pass phrase no longer in force.
  if (v2 && !previous) {
    if (rotationRecordOpen()) {
      refuse(Event::changePassphrase, "Rotation in progress without its previous key", Kind::corruptKdfParams,
             "Finish or abort the key rotation before changing the passphrase.");
    }
    // A record left by a start that never reached the verifier names the
    // key in force as previous; under the new pass phrase it could no
    // longer be told apart from an open rotation.
    removeRotationRecord(rotationRecordFile());
  }
  try {
    if (!params || !dek) throw StateError("key state changed during changePassphrase");
    SecretBytes kekBytes = deriveKey(newPassphrase, *params);
    auto kek = makeEncryptor(kekBytes.span());
    EncryptionPaths paths = keyFilePaths();
    if (v2) {
      Bytes wrapped = kek->encrypt(dek->span());
      std::optional<Bytes> previousWrapped;
      std::optional<RotationRecord> record;
      const std::filesystem::path recordPath = rotationRecordFile();
      if (previous) {
        previousWrapped = kek->encrypt(previous->span());
        // Beside the pair the verifier's pass phrase opens now, the pair
        // under the new pass phrase, before the verifier names it: a crash
        // at any point leaves a pair that the pass phrase in force opens.
        record = readRotationRecord(recordPath);
        if (!record) {
          if (!heldPreviousWrapped || !heldWrapped) throw StateError("key state changed during changePassphrase");
          record = RotationRecord{*heldPreviousWrapped, *heldWrapped, startedAt, std::nullopt};
        }
        record->rewrapped = RotationRecord::Pair{*previousWrapped, wrapped};
        writeRotationRecord(recordPath, *record);
      }
      writeVerifierFile(paths, buildV2Verifier(*kek, wrapped));
      {
        std::lock_guard lock(mutex_);
        held_->wrappedDek = wrapped;
        if (previousWrapped) held_->previousWrappedDek = *previousWrapped;
      }
      refreshServiceKeystoreIfPolicyOn();
      if (record) {
        // The new pair alone, once the verifier and the keystore follow it.
        writeRotationRecord(recordPath, RotationRecord{*previousWrapped, wrapped, record->startedAt, std::nullopt});
      }
      safeAudit(Event::changePassphrase, Outcome::success, "Passphrase rotated (v2 — DEK preserved, chunks unaffected)",
                Json{{"verifier_version", 2},
                     {"dek_fingerprint", dekFingerprintHex(dek->span())},
                     {"open_rotation_rewrapped", previous.has_value()}});
    } else {
      SecretBytes check(randomBytes(32));
      writeVerifierFile(paths, kek->encrypt(check.span()));
      std::string fingerprint = dekFingerprintHex(kekBytes.span());
      holdActive(std::move(kekBytes), params, std::nullopt);
      safeAudit(Event::changePassphrase, Outcome::success, "Passphrase rotated (legacy v1 — old chunks orphaned)",
                Json{{"verifier_version", 1}, {"dek_fingerprint", fingerprint}});
    }
  } catch (const std::exception& e) {
    safeAudit(Event::changePassphrase, Outcome::failure, "Failed to write rotated verifier",
              Json{{"error_class", errorClassName(e)}});
    throw;
  }
}

void EncryptionKeyService::importFromManifest(const KdfParams& params, const std::string& passphrase,
                                              ByteSpan wrappedDek) {
  recordCipherBackendIfChanged();
  if (isConfigured()) {
    refuse(Event::importFromManifest, "Already configured (factoryReset before importing)", Kind::corruptKdfParams,
           "Encryption is already configured on this machine. Reset encryption before importing a setup from "
           "another machine.");
  }
  if (wrappedDek.size() != kWrappedKeySize) {
    refuse(Event::importFromManifest, "Wrapped master key blob has the wrong length", Kind::corruptKdfParams,
           "Wrapped master key blob has the wrong length");
  }
  // The parameters come from a manifest: refuse costs that could exhaust
  // the machine before deriving anything.
  try {
    checkKdfParamsWithinLimits(params);
  } catch (const EncryptionKeyError& e) {
    refuse(Event::importFromManifest, e.message(), e.kind(), e.message());
  }
  SecretBytes kekBytes = deriveKey(passphrase, params);
  auto kek = makeEncryptor(kekBytes.span());
  std::optional<SecretBytes> dek = tryDecrypt(*kek, wrappedDek);
  if (!dek) {
    refuse(Event::importFromManifest, "Wrong passphrase for imported envelope", Kind::wrongPassphrase,
           "Passphrase does not match the imported encryption setup");
  }
  if (dek->size() != kDataKeySize) {
    refuse(Event::importFromManifest, "Unwrapped master key has the wrong length", Kind::corruptKdfParams,
           "Unwrapped master key has the wrong length");
  }
  try {
    Bytes wrapped(wrappedDek.begin(), wrappedDek.end());
    Bytes verifier = buildV2Verifier(*kek, wrapped);
    EncryptionPaths paths = keyFilePaths();
    writeKdfParamsFile(paths, params);
    writeVerifierFile(paths, verifier);
    std::string fingerprint = dekFingerprintHex(dek->span());
    holdActive(std::move(*dek), params, wrapped);
    refreshServiceKeystoreIfPolicyOn();
    safeAudit(Event::importFromManifest, Outcome::success, "Imported encryption from manifest (cross-machine)",
              Json{{"kdf_algorithm", params.algorithm},
                   {"kdf_memory_kib", params.memoryKib},
                   {"kdf_iterations", params.iterations},
                   {"verifier_version", 2},
                   {"dek_fingerprint", fingerprint}});
  } catch (const std::exception& e) {
    safeAudit(Event::importFromManifest, Outcome::failure, "Failed to persist imported encryption",
              Json{{"error_class", errorClassName(e)}});
    throw;
  }
}

}  // namespace corvane
