#pragma once
// The encryption envelope of a stored manifest: writing it, reading the body
// back out of it, and classifying how a manifest is encrypted. Format:
// docs/manifest-envelope.md. Stateless functions on the caller's thread;
// costs one encryption or decryption of the manifest body and its base64.
//
// Every error raised here is a StateError carrying the message a restore
// shows (decryption errors of the encryptor and KdfParams errors pass
// through unchanged).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/kdf_params.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// How a stored manifest is encrypted. Three shapes: plaintext(),
// encryptedV1Direct(...) and encryptedV2MasterKey(...).
struct ManifestEncryptionState {
  bool isPlaintext = true;
  std::optional<int> version;
  std::optional<KdfParams> kdfParams;
  std::optional<Bytes> wrappedMasterKey;          // version 2 only
  std::optional<Bytes> previousWrappedMasterKey;  // after a data-key rotation
  std::optional<std::string> rotatedAt;
  bool bodyEncrypted = false;

  static ManifestEncryptionState plaintext();
  static ManifestEncryptionState encryptedV1Direct(bool bodyEncrypted, KdfParams kdfParams);
  static ManifestEncryptionState encryptedV2MasterKey(bool bodyEncrypted, KdfParams kdfParams,
                                                      std::optional<std::string> rotatedAt,
                                                      std::optional<Bytes> previousWrappedMasterKey,
                                                      Bytes wrappedMasterKey);
};

// Encrypts the compact JSON of `manifest` and returns the envelope with
// "encryption_version", "kdf_params", "master_key_envelope" (only with a
// wrapped key), "manifest_body_encryption" and "encrypted_body", in that order.
Json wrapManifestWithBodyEncryption(AesGcmEncryptor& encryptor, const Json& manifest, const KdfParams& kdfParams,
                                    const std::optional<Bytes>& wrappedDataKey);

// Adds "encryption_version" (2 with a wrapped key, else 1), "kdf_params" and,
// with a wrapped key, "master_key_envelope" {"wrapped_b64"}.
void injectEncryptionFields(Json& object, const std::optional<Bytes>& wrappedDataKey, const KdfParams& kdfParams);

// Adds "previous_master_key_envelope" {"wrapped_b64", "rotated_at" when given}.
void injectPreviousMasterKeyEnvelope(Json& object, ByteSpan previousWrappedDataKey,
                                     const std::optional<std::string>& rotatedAt);

// The decrypted body, or nothing when the manifest has no
// "manifest_body_encryption" marker.
std::optional<Json> unwrapEncryptedBody(const Json& manifest, AesGcmEncryptor& encryptor);

// The manifest to read: itself when it is not body-encrypted, else the
// decrypted body with the outer "encryption_version", "kdf_params" and
// "master_key_envelope" copied over it ("previous_master_key_envelope" is
// not copied). A body-encrypted manifest with no encryptor is a StateError.
Json resolveManifestBody(const Json& manifest, AesGcmEncryptor* encryptor);

// Classifies without decrypting anything.
ManifestEncryptionState readEncryptionState(const Json& manifest);

}  // namespace corvane
