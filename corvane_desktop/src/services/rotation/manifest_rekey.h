#pragma once
// The manifest side of a data-key rotation: which chunk objects a manifest
// names by key, which key its body is under, its plaintext body, and the
// re-encryption of one loose chunk object.
//
// `target` is the key everything moves to (the new key when rotating, the
// previous one when an abort moves the data back) and `other` the key it
// moves from. Stateless functions on the caller's thread; each encryptor is
// used by that thread only.

#include <string>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "services/rotation/dek_rotation_types.h"

namespace corvane {

// From "files": every map's non-empty string "storage_key"; then, only when
// the body has a string "storage_prefix" and a list "vms", the prefix
// followed directly by every non-empty string of each disk's "chunk_hashes".
// Neither lowercased nor de-duplicated.
std::vector<std::string> rotationChunkKeys(const Json& body);

// The encryptor the manifest's body is under: `target` for a manifest
// without body encryption or whose body decrypts under it, else `other`
// when that decrypts it; otherwise the decryption error. A body marker
// without a string "encrypted_body" is StateError "Manifest claims body
// encryption but encrypted_body is missing".
AesGcmEncryptor& resolveBodyKey(const Json& manifest, AesGcmEncryptor& target, AesGcmEncryptor& other);

// The manifest's plaintext body: the manifest without its envelope keys
// when it is not body-encrypted, else its decrypted body.
Json plaintextManifestBody(const Json& manifest, AesGcmEncryptor& encryptor);

// Decodes stored manifest bytes (strict UTF-8 JSON object).
Json parseManifestBytes(const Bytes& bytes);
Bytes manifestBytes(const Json& manifest);

// Re-encrypts the object under `target` unless it already is. False when the
// object does not exist. Raises when it decrypts under neither key, when the
// read fails, or (StateError "Failed to write re-encrypted chunk <key> to
// <backend>") when the destination refuses the write.
bool rekeyChunkObject(BackupBackend& backend, const std::string& key, AesGcmEncryptor& target,
                      AesGcmEncryptor& other);

}  // namespace corvane
