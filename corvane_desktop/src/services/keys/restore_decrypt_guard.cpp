/*
 * Chooses the key for a restore point and opens manifest bodies with it. planDecryptFromManifest
 * classifies the manifest, then goes from cheap to costly evidence: lock state, version,
 * comparison of wrapped keys, and last a trial decryption of the body. The resulting plan carries
 * an encryptor, an import offer or an error, plus the other key while a rotation is open.
 * openManifestBody then applies the plan's key and, if that raises, the fallback.
 */
#include "services/keys/restore_decrypt_guard.h"

#include "common/base64.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/secret_bytes.h"

namespace corvane {

namespace {

// Whether the manifest's body opens under `key`. The trial uses an encryptor
// of its own: the service's shared one may be busy on another thread.
bool bodyOpensWith(const Json& manifest, ByteSpan key) {
  // A missing field, bad base64 and a wrong key all count as "does not open". AES-GCM
  // authenticates the data, so a wrong key raises instead of yielding garbage.
  try {
    Bytes blob = base64Decode(manifest.at("encrypted_body").get<std::string>());
    auto trial = createAesGcmEncryptor(key);
    Bytes plain = trial->decrypt(blob);
    // Only the fact that it decrypted matters, so the plaintext is zeroed at once.
    secureZero(plain);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// While a rotation is open (`previous` held) the plan also carries the key
// it does not use: the active one for a plan under the previous key, else
// the previous one.
RestoreDecryptPlan withRotationFallback(RestoreDecryptPlan plan, const std::shared_ptr<AesGcmEncryptor>& active,
                                        const std::optional<SecretBytes>& previous, bool usesPrevious) {
  // No previous key means no open rotation, and the plan keeps a null fallback. Otherwise a plan
  // under the previous key gets the active one, and a plan under the active key gets a new
  // encryptor over the previous one.
  if (!previous) return plan;
  plan.fallback = usesPrevious ? active : std::shared_ptr<AesGcmEncryptor>(createAesGcmEncryptor(previous->span()));
  return plan;
}

}  // namespace

RestoreDecryptPlan RestoreDecryptPlan::plaintext() {
  RestoreDecryptPlan p;
  p.isPlaintext = true;
  return p;
}

RestoreDecryptPlan RestoreDecryptPlan::encrypted(std::shared_ptr<AesGcmEncryptor> encryptor) {
  RestoreDecryptPlan p;
  p.encryptor = std::move(encryptor);
  return p;
}

RestoreDecryptPlan RestoreDecryptPlan::crossMachineImport(KdfParams kdfParams, Bytes wrappedMasterKey) {
  RestoreDecryptPlan p;
  p.needsCrossMachineImport = true;
  p.kdfParams = std::move(kdfParams);
  p.wrappedMasterKey = std::move(wrappedMasterKey);
  // The error is set as well, so a caller that looks at nothing else still refuses to restore.
  p.error = kCrossMachineImportMessage;
  return p;
}

RestoreDecryptPlan RestoreDecryptPlan::fail(std::string message) {
  RestoreDecryptPlan p;
  p.error = std::move(message);
  return p;
}

RestoreDecryptPlan planDecryptFromManifest(const Json& manifest, const EncryptionKeyService& keys) {
  ManifestEncryptionState state;
  try {
    state = readEncryptionState(manifest);
  } catch (const std::exception& e) {
    return RestoreDecryptPlan::fail(std::string("This backup's manifest is malformed (") + e.what() +
                                    "). Refusing to restore to avoid producing corrupt output.");
  }
  if (state.isPlaintext) return RestoreDecryptPlan::plaintext();

  std::shared_ptr<AesGcmEncryptor> active = keys.encryptor();
  bool unlocked = keys.isUnlocked() && active;
  // Version 1 is let through here because it has no wrapped key to import; when locked it ends in
  // the unlock message below.
  if (!unlocked && state.version != 1) {
    return RestoreDecryptPlan::crossMachineImport(*state.kdfParams, *state.wrappedMasterKey);
  }

  std::optional<SecretBytes> previous = keys.previousDek();
  // During an open rotation every plan carries the other key as well.
  auto withFallback = [&](RestoreDecryptPlan plan, bool usesPrevious) {
    return withRotationFallback(std::move(plan), active, previous, usesPrevious);
  };
  // With no wrapped key to compare, an unlocked version 1 manifest gets the active key without a
  // trial.
  if (state.version == 1) {
    return unlocked ? withFallback(RestoreDecryptPlan::encrypted(active), false)
                    : RestoreDecryptPlan::fail(kUnlockBeforeRestoreMessage);
  }
  try {
    const Bytes& wrapped = *state.wrappedMasterKey;
    std::optional<Bytes> held = keys.masterKeyEnvelope();
    // Equal wrapped keys settle the choice without decrypting anything.
    if (held && constantTimeEquals(*held, wrapped)) return withFallback(RestoreDecryptPlan::encrypted(active), false);

    std::optional<Bytes> previousWrapped = keys.previousMasterKeyEnvelope();
    // Both the previous key and its wrapped form are needed: one to recognise the manifest, the
    // other to build the encryptor.
    if (previous && previousWrapped && constantTimeEquals(*previousWrapped, wrapped)) {
      return withFallback(RestoreDecryptPlan::encrypted(createAesGcmEncryptor(previous->span())), true);
    }
    if (!state.bodyEncrypted) return withFallback(RestoreDecryptPlan::encrypted(active), false);

    // A separate copy of the key, wrapped in SecretBytes, feeds the trial so that the shared
    // encryptor is not used for decrypting.
    SecretBytes activeKey(active->keyBytes());
    // Reached when the wrapped bytes differ. Wrapping the same data key again changes those bytes
    // but not the key, so only the body can tell. The active key is tried first, then the previous
    // one.
    if (bodyOpensWith(manifest, activeKey.span())) return withFallback(RestoreDecryptPlan::encrypted(active), false);
    if (previous && bodyOpensWith(manifest, previous->span())) {
      return withFallback(RestoreDecryptPlan::encrypted(createAesGcmEncryptor(previous->span())), true);
    }
    return RestoreDecryptPlan::crossMachineImport(*state.kdfParams, wrapped);
  } catch (const std::exception& e) {
    return RestoreDecryptPlan::fail(std::string("This backup's manifest could not be checked against this machine's key (") +
                                    e.what() + ").");
  }
}

RestoreDecryptPlan planDecryptFromManifest(const Json& manifest) {
  return planDecryptFromManifest(manifest, EncryptionKeyService::instance());
}

RestoreDecryptPlan planDecryptWithActiveKey(const EncryptionKeyService& keys) {
  try {
    std::shared_ptr<AesGcmEncryptor> active = keys.encryptor();
    // Here the plaintext plan stands for "no key available": the encryptor and the fallback are
    // both null, and nothing has been learned about the data itself.
    if (!keys.isUnlocked() || !active) return RestoreDecryptPlan::plaintext();
    return withRotationFallback(RestoreDecryptPlan::encrypted(active), active, keys.previousDek(), false);
  } catch (const std::exception& e) {
    return RestoreDecryptPlan::fail(std::string("The encryption key could not be read (") + e.what() + ").");
  }
}

Json openManifestBody(const Json& manifest, const RestoreDecryptPlan& plan) {
  // Raw pointers are passed on, so the plan has to stay alive until the call returns.
  return openManifestBody(manifest, plan.encryptor.get(), plan.fallback.get());
}

Json openManifestBody(const Json& manifest, AesGcmEncryptor* encryptor, AesGcmEncryptor* fallback) {
  try {
    return resolveManifestBody(manifest, encryptor);
  } catch (const std::exception&) {
    if (!fallback) throw;
    // Kept because a bare throw in the inner handler would rethrow the fallback's error. The
    // caller should see why the plan's own key failed.
    std::exception_ptr first = std::current_exception();
    try {
      return resolveManifestBody(manifest, fallback);
    } catch (const std::exception&) {
      std::rethrow_exception(first);
    }
  }
}

}  // namespace corvane
