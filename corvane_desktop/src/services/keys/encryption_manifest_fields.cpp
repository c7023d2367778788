/*
 * Writes, opens and classifies the JSON envelope around a stored manifest. On the way out,
 * wrapManifestWithBodyEncryption encrypts the dumped manifest, has injectEncryptionFields put the
 * key fields first, then adds the marker and the base64 body. On the way in, resolveManifestBody
 * calls unwrapEncryptedBody and lays the outer key fields over the decrypted object, while
 * readEncryptionState looks at the outer fields alone and reports them as a
 * ManifestEncryptionState. Both reading paths treat a null marker like an absent one. The
 * functions share no mutable state, just the key names below.
 */
#include "services/keys/encryption_manifest_fields.h"

#include <cmath>

#include "common/errors.h"
#include "common/base64.h"

namespace corvane {

namespace {

// Writers and readers share these names, so changing one alters the stored format in both
// directions: manifests written before would no longer be recognised.
constexpr const char* kVersionKey = "encryption_version";
constexpr const char* kKdfKey = "kdf_params";
constexpr const char* kEnvelopeKey = "master_key_envelope";
constexpr const char* kPreviousEnvelopeKey = "previous_master_key_envelope";
constexpr const char* kMarkerKey = "manifest_body_encryption";
constexpr const char* kBodyKey = "encrypted_body";

// A JSON value as the messages show it: text without quotes, the rest as JSON.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// find() on a value that is not an object returns end(), so such a value counts as having no keys.
// After a false result at(key) cannot throw, and the callers rely on that.
bool isAbsentOrNull(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// The names end up in error text, so they are fixed wording: a decrypted body of [1,2] is reported
// as List. Objects fall to the default and get the library's own name.
std::string jsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "String";
    case Json::value_t::array:
      return "List";
    case Json::value_t::number_float:
      return "double";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    default:
      return value.type_name();
  }
}

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF); the
// text of the first fault, or nothing.
std::optional<std::string> utf8Fault(ByteSpan bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t b = bytes[i];
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) or by 0xF8 and above, neither of which
      // can start a sequence.
      return "unexpected byte 0x" + toHex(bytes.subspan(i, 1)) + " at offset " + std::to_string(i);
    }
    // Must come before the loop, which reads up to bytes[i + len - 1] with no bounds check of its
    // own.
    if (i + len > bytes.size()) return "truncated sequence at offset " + std::to_string(i);
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return "bad continuation byte at offset " + std::to_string(i + k);
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29 =
      // 0xE9.
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    // Smallest code point that needs a sequence of `len` bytes; entries 0 and 1 just pad the
    // index. C0 80 decodes to 0, which is below 0x80, and is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return "invalid code point at offset " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

// `name` feeds the messages, so the current and the previous envelope share this code and can
// still be told apart. A base64 failure is rethrown as StateError with the decoder's reason at the
// end.
Bytes decodeWrapped(const Json& envelope, const std::string& name) {
  auto it = envelope.find("wrapped_b64");
  if (it == envelope.end() || !it->is_string()) throw StateError("Manifest " + name + " is missing wrapped_b64");
  try {
    return base64Decode(it->get<std::string>());
  } catch (const FormatError& e) {
    throw StateError("Manifest " + name + " wrapped_b64 is not valid base64: " + e.what());
  }
}

}  // namespace

// The member defaults already describe plaintext: isPlaintext is true, bodyEncrypted is false and
// the optionals are empty.
ManifestEncryptionState ManifestEncryptionState::plaintext() { return {}; }

// Leaves both wrapped keys and rotatedAt empty, as version 1 carries no master key envelope.
ManifestEncryptionState ManifestEncryptionState::encryptedV1Direct(bool bodyEncrypted, KdfParams kdfParams) {
  ManifestEncryptionState s;
  s.isPlaintext = false;
  s.version = 1;
  s.kdfParams = std::move(kdfParams);
  s.bodyEncrypted = bodyEncrypted;
  return s;
}

ManifestEncryptionState ManifestEncryptionState::encryptedV2MasterKey(bool bodyEncrypted, KdfParams kdfParams,
                                                                      std::optional<std::string> rotatedAt,
                                                                      std::optional<Bytes> previousWrappedMasterKey,
                                                                      Bytes wrappedMasterKey) {
  ManifestEncryptionState s;
  s.isPlaintext = false;
  s.version = 2;
  s.kdfParams = std::move(kdfParams);
  s.wrappedMasterKey = std::move(wrappedMasterKey);
  s.previousWrappedMasterKey = std::move(previousWrappedMasterKey);
  s.rotatedAt = std::move(rotatedAt);
  s.bodyEncrypted = bodyEncrypted;
  return s;
}

void injectEncryptionFields(Json& object, const std::optional<Bytes>& wrappedDataKey, const KdfParams& kdfParams) {
  // The wrapped key alone decides the version, so a version 2 record written here has its
  // envelope. ordered_json appends new keys, which makes the statement order the key order of the
  // output; a key already present keeps its place and takes the new value.
  object[kVersionKey] = wrappedDataKey ? 2 : 1;
  object[kKdfKey] = kdfParams.toJson();
  if (wrappedDataKey) {
    Json envelope = Json::object();
    envelope["wrapped_b64"] = base64Encode(*wrappedDataKey);
    object[kEnvelopeKey] = std::move(envelope);
  }
}

void injectPreviousMasterKeyEnvelope(Json& object, ByteSpan previousWrappedDataKey,
                                     const std::optional<std::string>& rotatedAt) {
  Json envelope = Json::object();
  envelope["wrapped_b64"] = base64Encode(previousWrappedDataKey);
  // Left out rather than written as null; readEncryptionState then leaves rotatedAt empty.
  if (rotatedAt) envelope["rotated_at"] = *rotatedAt;
  object[kPreviousEnvelopeKey] = std::move(envelope);
}

Json wrapManifestWithBodyEncryption(AesGcmEncryptor& encryptor, const Json& manifest, const KdfParams& kdfParams,
                                    const std::optional<Bytes>& wrappedDataKey) {
  std::string body = manifest.dump();
  // The span borrows the bytes of `body`, which therefore has to outlive this call.
  Bytes blob = encryptor.encrypt(ByteSpan(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  Json envelope = Json::object();
  injectEncryptionFields(envelope, wrappedDataKey, kdfParams);
  envelope[kMarkerKey] = "v1";
  envelope[kBodyKey] = base64Encode(blob);
  return envelope;
}

std::optional<Json> unwrapEncryptedBody(const Json& manifest, AesGcmEncryptor& encryptor) {
  if (isAbsentOrNull(manifest, kMarkerKey)) return std::nullopt;
  const Json& marker = manifest.at(kMarkerKey);
  // Testing the type first keeps a numeric marker from raising the JSON library's own type error
  // in get().
  if (!marker.is_string() || marker.get<std::string>() != "v1") {
    throw StateError("Manifest manifest_body_encryption=\"" + shown(marker) + "\" is not supported (expected \"v1\")");
  }
  auto body = manifest.find(kBodyKey);
  if (body == manifest.end() || !body->is_string()) {
    throw StateError("Manifest declares manifest_body_encryption but encrypted_body is missing or not a string");
  }
  Bytes blob;
  try {
    blob = base64Decode(body->get<std::string>());
  } catch (const FormatError& e) {
    throw StateError(std::string("Manifest encrypted_body is not valid base64: ") + e.what());
  }
  Bytes plain = encryptor.decrypt(blob);
  // Checked ahead of the parser so that bad bytes get their own message with an offset: C3 28
  // fails at offset 1.
  if (auto fault = utf8Fault(plain)) throw StateError("Decrypted manifest body is not valid UTF-8: " + *fault);
  Json parsed;
  try {
    parsed = Json::parse(plain.begin(), plain.end());
  } catch (const Json::parse_error& e) {
    throw StateError(std::string("Decrypted manifest body is not valid JSON: ") + e.what());
  }
  // Valid JSON may still be an array or a scalar, and resolveManifestBody assigns string keys into
  // the result, which needs an object.
  if (!parsed.is_object()) {
    throw StateError("Decrypted manifest body is not a JSON object (got " + jsonKindName(parsed) + ")");
  }
  return parsed;
}

Json resolveManifestBody(const Json& manifest, AesGcmEncryptor* encryptor) {
  // Comes before the encryptor test, so a manifest without the marker resolves even with a null
  // encryptor.
  if (isAbsentOrNull(manifest, kMarkerKey)) return manifest;
  if (!encryptor) throw StateError("Manifest body is encrypted but no unlocked encryption key was given");
  std::optional<Json> body = unwrapEncryptedBody(manifest, *encryptor);
  if (!body) return manifest;
  // The outer value wins over the same key in the body and replaces it in place; a key new to the
  // body goes to the end. Where the outer manifest lacks a field, the body's own value stays.
  for (const char* key : {kVersionKey, kKdfKey, kEnvelopeKey}) {
    auto it = manifest.find(key);
    if (it != manifest.end()) (*body)[key] = *it;
  }
  return std::move(*body);
}

ManifestEncryptionState readEncryptionState(const Json& manifest) {
  if (!manifest.is_object() || isAbsentOrNull(manifest, kVersionKey)) return ManifestEncryptionState::plaintext();
  const Json& versionValue = manifest.at(kVersionKey);
  if (!versionValue.is_number()) {
    throw StateError("Manifest has encryption_version but value is not a number: " + shown(versionValue));
  }
  // Truncated like any stored number; values far outside int range are simply
  // an unsupported version.
  double asDouble = versionValue.get<double>();
  std::string versionText;
  long long version = -1;
  // Below 1e15 a double holds whole numbers exactly and the cast stays in range. 2.9 becomes 2,
  // while 1e20 leaves version at -1 and is quoted as JSON in the refusal further down.
  if (std::isfinite(asDouble) && std::fabs(asDouble) < 1e15) {
    version = static_cast<long long>(std::trunc(asDouble));
    versionText = std::to_string(version);
  } else {
    versionText = versionValue.dump();
  }

  auto kdf = manifest.find(kKdfKey);
  // The parameters are read before the version is judged, so when both are wrong the error is
  // about kdf_params.
  if (kdf == manifest.end() || !kdf->is_object()) {
    throw StateError("Manifest declares encryption_version=" + versionText + " but kdf_params is missing or malformed");
  }
  KdfParams kdfParams = KdfParams::fromJson(*kdf);

  bool bodyEncrypted = false;
  if (isAbsentOrNull(manifest, kMarkerKey)) {
    // contains() counts a null value too, so a null encrypted_body without a marker is also
    // refused.
    if (manifest.contains(kBodyKey)) {
      throw StateError(
          "Manifest has encrypted_body but no manifest_body_encryption marker — refusing to restore "
          "(possible tampering or partial write).");
    }
  } else {
    const Json& marker = manifest.at(kMarkerKey);
    if (!marker.is_string()) throw StateError("Manifest manifest_body_encryption must be a string, got: " + shown(marker));
    if (marker.get<std::string>() != "v1") {
      throw StateError("Manifest manifest_body_encryption=\"" + marker.get<std::string>() +
                       "\" is not supported by this agent (expected \"v1\"). Upgrade the agent to restore.");
    }
    // Tests presence alone; the body's type and base64 are left to unwrapEncryptedBody.
    if (!manifest.contains(kBodyKey)) {
      throw StateError("Manifest declares manifest_body_encryption but encrypted_body is missing");
    }
    bodyEncrypted = true;
  }

  // Version 1 returns here, before master_key_envelope is looked at.
  if (version == 1) return ManifestEncryptionState::encryptedV1Direct(bodyEncrypted, std::move(kdfParams));
  if (version != 2) {
    throw StateError("Manifest encryption_version=" + versionText +
                     " is not supported by this agent (expected 1 or 2). Upgrade the agent to restore.");
  }
  auto envelope = manifest.find(kEnvelopeKey);
  if (envelope == manifest.end() || !envelope->is_object()) {
    throw StateError("Manifest declares encryption_version=2 but master_key_envelope is missing or malformed");
  }
  Bytes wrapped = decodeWrapped(*envelope, "master_key_envelope");

  std::optional<Bytes> previous;
  std::optional<std::string> rotatedAt;
  // No previous envelope is a normal state, but one that is present must decode. Inside it
  // rotated_at is optional, and a value that is not text is dropped without an error.
  if (!isAbsentOrNull(manifest, kPreviousEnvelopeKey)) {
    const Json& prev = manifest.at(kPreviousEnvelopeKey);
    if (!prev.is_object()) throw StateError("Manifest previous_master_key_envelope is malformed");
    previous = decodeWrapped(prev, "previous_master_key_envelope");
    auto at = prev.find("rotated_at");
    if (at != prev.end() && at->is_string()) rotatedAt = at->get<std::string>();
  }
  return ManifestEncryptionState::encryptedV2MasterKey(bodyEncrypted, std::move(kdfParams), std::move(rotatedAt),
                                                       std::move(previous), std::move(wrapped));
}

}  // namespace corvane
