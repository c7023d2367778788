#include "services/housekeeping/point_reading.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "encryption/aes_gcm_stream.h"
#include "services/catalog/compact_manifest_scan.h"
#include "services/catalog/point_identity.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

std::size_t threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// A plain manifest in the compact form the file backup writes (any text
// whose last key is a list of entries in that form): its head, once every
// entry read; nothing for any other form.
std::optional<Json> compactPlainHead(std::string_view text) {
  const std::optional<CompactManifestText> split = splitCompactManifest(text);
  if (!split) return std::nullopt;
  Json head;
  try {
    head = Json::parse(std::string(split->head) + "]}");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!head.is_object()) return std::nullopt;
  auto marker = head.find("manifest_body_encryption");
  if (marker != head.end() && !marker->is_null()) return std::nullopt;
  const std::function<std::optional<char>(const CompactManifestEntry&)> accept =
      [](const CompactManifestEntry&) -> std::optional<char> { return '\0'; };
  if (!readCompactEntries(split->entries, threads(), accept)) return std::nullopt;
  return head;
}

// The compact envelope of a body-encrypted file manifest, opened with its
// tag checked: the body's head with the envelope's key fields copied in (as
// resolveManifestBody gives them). Nothing for any other form, a body that
// does not open, or one that is not compact itself: the document path then
// reads it (and says why it does not open).
std::optional<Json> compactEnvelopeHead(std::string_view text, AesGcmEncryptor& encryptor) {
  const std::optional<CompactEnvelopeText> envelope = splitCompactEnvelope(text);
  if (!envelope) return std::nullopt;
  try {
    Json outer = Json::parse(std::string(envelope->head) + "\"}");
    if (!outer.is_object()) return std::nullopt;
    auto marker = outer.find("manifest_body_encryption");
    if (marker == outer.end() || !marker->is_string() || *marker != "v1") return std::nullopt;
    Bytes blob = decodeCompactBody(envelope->body, threads());
    constexpr std::size_t kIv = AesGcmEncryptor::kIvSize;
    constexpr std::size_t kTag = AesGcmEncryptor::kTagSize;
    if (blob.size() < kIv + kTag) return std::nullopt;
    Bytes key = encryptor.keyBytes();
    const std::size_t length = blob.size() - kIv - kTag;
    try {
      AesGcmStreamDecryptor decryptor(key, ByteSpan(blob.data(), kIv));
      decryptor.update(ByteSpan(blob.data() + kIv, length), blob.data() + kIv);
      decryptor.finish(ByteSpan(blob.data() + kIv + length, kTag));
    } catch (const std::exception&) {
      secureZero(key);
      return std::nullopt;
    }
    secureZero(key);
    std::optional<Json> head =
        compactPlainHead(std::string_view(reinterpret_cast<const char*>(blob.data()) + kIv, length));
    if (!head) return std::nullopt;
    for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) {
      auto it = outer.find(field);
      if (it != outer.end()) (*head)[field] = *it;
    }
    return head;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// The manifest read, its body opened with `encryptor` when it has one; raises
// when it cannot be. `encrypted` tells whether the key opened it.
Json openedManifest(const Bytes& bytes, AesGcmEncryptor* encryptor, bool& encrypted) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  encrypted = false;
  if (std::optional<Json> head = compactPlainHead(text)) return std::move(*head);
  if (encryptor) {
    if (std::optional<Json> head = compactEnvelopeHead(text, *encryptor)) {
      encrypted = true;
      return std::move(*head);
    }
  }
  Json manifest = Json::parse(bytes.begin(), bytes.end());
  if (!manifest.is_object()) throw std::runtime_error("the manifest is not a JSON object");
  auto marker = manifest.find("manifest_body_encryption");
  if (marker != manifest.end() && !marker->is_null()) {
    if (!encryptor) throw std::runtime_error("its body is encrypted and no data key was given to open it");
    manifest = resolveManifestBody(manifest, encryptor);
    if (!manifest.is_object()) throw std::runtime_error("its body is not a JSON object");
    encrypted = true;
  }
  return manifest;
}

std::string keyCheckOf(AesGcmEncryptor& encryptor) {
  Bytes key = encryptor.keyBytes();
  std::string check = manifestKeyCheck(key);
  secureZero(key);
  return check;
}

}  // namespace

PointReading readPointWhole(BackupBackend& backend, const std::string& key, AesGcmEncryptor* encryptor,
                            AesGcmEncryptor* previous) {
  ObjectRead read;
  try {
    read = backend.read(key);
  } catch (const std::exception& e) {
    PointReading out;
    out.outcome = PointReading::Outcome::failed;
    out.why = e.what();
    return out;
  }
  return readPointWhole(read, encryptor, previous, key);
}

PointReading readPointWhole(const ObjectRead& read, AesGcmEncryptor* encryptor, AesGcmEncryptor* previous,
                            std::string_view key) {
  PointReading out;
  if (read.status == ObjectStatus::absent) {
    out.outcome = PointReading::Outcome::gone;
    out.why = "it is gone";
    return out;
  }
  if (read.status == ObjectStatus::failed) {
    out.outcome = PointReading::Outcome::failed;
    out.why = "the destination did not answer its read: " + read.detail;
    return out;
  }
  bool encrypted = false;
  try {
    out.manifest = openedManifest(read.bytes, encryptor, encrypted);
    out.outcome = PointReading::Outcome::readable;
    if (encrypted) out.keyCheck = keyCheckOf(*encryptor);
  } catch (const std::exception& e) {
    out.outcome = PointReading::Outcome::unreadable;
    out.why = e.what();
    if (!previous) return out;
    try {
      out.manifest = openedManifest(read.bytes, previous, encrypted);
      out.outcome = PointReading::Outcome::readable;
      out.why.clear();
      if (encrypted) out.keyCheck = keyCheckOf(*previous);
    } catch (const std::exception&) {
      // The first key's reason stands.
    }
  }
  if (out.readable() && !key.empty()) {
    if (std::optional<std::string> why = notThePointNamed(key, out.manifest)) {
      out.outcome = PointReading::Outcome::unreadable;
      out.why = notThePointText(key, *why);
      out.manifest = Json();
      out.keyCheck.clear();
    }
  }
  return out;
}

std::string pointProof(const Json& manifest) {
  Json proof = Json::object();
  if (!manifest.is_object()) return proof.dump();
  for (const char* key : {"type", "run_complete", "failed_item_count"}) {
    auto it = manifest.find(key);
    if (it != manifest.end()) proof[key] = *it;
  }
  auto databases = manifest.find("databases");
  if (databases != manifest.end() && databases->is_array()) {
    Json list = Json::array();
    for (const Json& entry : *databases) {
      Json element = entry;
      if (element.is_object()) element.erase("chunk_hashes");  // the data, not the chain
      list.push_back(std::move(element));
    }
    proof["databases"] = std::move(list);
  }
  return proof.dump();
}

std::optional<Json> pointFromProof(const std::string& proof) {
  try {
    Json document = Json::parse(proof);
    if (document.is_object()) return document;
  } catch (const std::exception&) {
    // Not a proof this reader wrote: the manifest is read again.
  }
  return std::nullopt;
}

}  // namespace corvane
