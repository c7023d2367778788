/*
 * Moves a manifest and the loose chunk objects it names from one data key to another, holding no
 * state between calls. The pieces chain: stored bytes are parsed to JSON, the encryptor that opens
 * the body is found by trial, the body is opened with it, and the chunk keys are read from that
 * plaintext. Each chunk object is then rewritten in place under its own key.
 */
#include "services/rotation/manifest_rekey.h"

#include "common/errors.h"
#include "common/base64.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

// An explicit JSON null counts as no marker, so such a manifest is handled as plaintext.
bool hasBodyMarker(const Json& manifest) {
  const auto it = manifest.find("manifest_body_encryption");
  return it != manifest.end() && !it->is_null();
}

void appendNonEmptyStrings(const Json& list, const std::string& prefix, std::vector<std::string>& out) {
  if (!list.is_array()) return;
  for (const auto& v : list) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(prefix + v.get<std::string>());
  }
}

}  // namespace

std::vector<std::string> rotationChunkKeys(const Json& body) {
  std::vector<std::string> keys;
  if (auto files = body.find("files"); files != body.end() && files->is_array()) {
    for (const auto& f : *files) {
      if (!f.is_object()) continue;
      auto key = f.find("storage_key");
      if (key != f.end() && key->is_string() && !key->get<std::string>().empty()) keys.push_back(key->get<std::string>());
    }
  }
  // No separator is added: prefix "a/" with hash "9f" gives "a/9f". A hash shared by two disks is
  // listed twice.
  auto prefix = body.find("storage_prefix");
  auto vms = body.find("vms");
  if (prefix != body.end() && prefix->is_string() && vms != body.end() && vms->is_array()) {
    for (const auto& vm : *vms) {
      if (!vm.is_object()) continue;
      auto disks = vm.find("disks");
      if (disks == vm.end() || !disks->is_array()) continue;
      for (const auto& disk : *disks) {
        // The contains() test must come first, because operator[] on a const JSON object may not
        // be used with an absent key.
        if (disk.is_object() && disk.contains("chunk_hashes")) {
          appendNonEmptyStrings(disk["chunk_hashes"], prefix->get<std::string>(), keys);
        }
      }
    }
  }
  return keys;
}

AesGcmEncryptor& resolveBodyKey(const Json& manifest, AesGcmEncryptor& target, AesGcmEncryptor& other) {
  if (!hasBodyMarker(manifest)) return target;
  const auto body = manifest.find("encrypted_body");
  if (body == manifest.end() || !body->is_string()) {
    throw StateError("Manifest claims body encryption but encrypted_body is missing");
  }
  const Bytes blob = base64Decode(body->get<std::string>());
  try {
    // Decryption is the test here: AES-GCM authenticates the data, so the wrong key throws instead
    // of yielding garbage.
    target.decrypt(blob);
    return target;
  } catch (const std::exception&) {
    other.decrypt(blob);  // its failure is the manifest's error
    return other;
  }
}

Json plaintextManifestBody(const Json& manifest, AesGcmEncryptor& encryptor) {
  if (!hasBodyMarker(manifest)) {
    // Works on a copy, so the caller's manifest keeps its envelope; erasing an absent key does
    // nothing.
    Json body = manifest;
    for (const char* key : {"encryption_version", "kdf_params", "master_key_envelope", "previous_master_key_envelope",
                            "manifest_body_encryption", "encrypted_body"}) {
      body.erase(key);
    }
    return body;
  }
  std::optional<Json> body = unwrapEncryptedBody(manifest, encryptor);
  if (!body) throw StateError("Manifest body unwrap returned null despite body marker present");
  return *body;
}

Json parseManifestBytes(const Bytes& bytes) {
  // The parser rejects malformed UTF-8, so this is also the strict decode.
  Json manifest = Json::parse(bytes.begin(), bytes.end());
  if (!manifest.is_object()) throw FormatError("manifest is not a JSON object");
  return manifest;
}

// Json is an ordered type, so members are written in the order they were parsed or added.
Bytes manifestBytes(const Json& manifest) { return toBytes(manifest.dump()); }

bool rekeyChunkObject(BackupBackend& backend, const std::string& key, AesGcmEncryptor& target,
                      AesGcmEncryptor& other) {
  std::optional<Bytes> stored = backend.get(key);
  if (!stored) return false;
  try {
    // Trying the target first makes a repeated run harmless: objects moved earlier are recognised
    // and not written again.
    Bytes plain = target.decrypt(*stored);
    secureZero(plain);
    return true;  // already under the target key: nothing to write
  } catch (const std::exception&) {
  }
  // A failure here leaves before put, so the stored object stays as it was.
  Bytes plain = other.decrypt(*stored);
  Bytes rekeyed = target.encrypt(plain);
  secureZero(plain);
  if (!backend.put(key, rekeyed)) {
    throw StateError("Failed to write re-encrypted chunk " + key + " to " + backend.name());
  }
  return true;
}

}  // namespace corvane
