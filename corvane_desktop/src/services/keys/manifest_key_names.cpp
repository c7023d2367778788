/*
 * Extracts the key fields of a manifest and compares them with the keys the service holds. A
 * parsed manifest is looked up directly, while stored text goes through a SAX reader that keeps
 * what it has seen when the text breaks off. heldKeyNamesOf puts the machine's side into the same
 * base64 form, so unopenedManifestCause can judge by plain string comparison, and underEarlierKey
 * builds on that judgement.
 */
#include "services/keys/manifest_key_names.h"

#include <algorithm>
#include <optional>

#include "common/base64.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace {

// A missing field, a field that is not an object and an inner value that is not a string all give
// "", so callers need no error path.
std::string innerText(const Json& manifest, const char* field, const char* inner) {
  auto object = manifest.find(field);
  if (object == manifest.end() || !object->is_object()) return "";
  auto value = object->find(inner);
  return value != object->end() && value->is_string() ? value->get<std::string>() : "";
}

// Keeps the key fields of a manifest's text as its events go by; stops
// caring at the first event it cannot take (a text cut short ends so).
class KeyNamesReader : public nlohmann::json_sax<Json> {
 public:
  ManifestKeyNames names;

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(true); }
  bool number_integer(number_integer_t) override { return value(true); }
  bool number_unsigned(number_unsigned_t) override { return value(true); }
  bool number_float(number_float_t, const string_t&) override { return value(true); }
  bool binary(binary_t&) override { return value(true); }
  bool string(string_t& text) override {
    // Depth 2 is directly inside a top-level member. For {"x":{"kdf_params":{"salt":"c2FsdA=="}}}
    // the salt arrives at depth 3 with topKey_ "x", so it is not taken.
    if (depth_ == 2 && topKey_ == "kdf_params" && innerKey_ == "salt") names.salt = text;
    if (depth_ == 2 && topKey_ == "master_key_envelope" && innerKey_ == "wrapped_b64") names.wrappedKey = text;
    return value(true);
  }
  bool start_object(std::size_t) override {
    // Must run before the depth rises: the object itself is the value of the key at the current
    // depth, so an object as the marker counts as not null.
    value(true);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(true);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& text) override {
    if (depth_ == 1) topKey_ = text;
    if (depth_ == 2) innerKey_ = text;
    return true;
  }
  // Returning false ends the parse without throwing, and the names gathered so far stay in place.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(bool notNull) {
    if (depth_ == 1 && topKey_ == "manifest_body_encryption") names.bodyEncrypted = notNull;
    return true;
  }

  int depth_ = 0;
  std::string topKey_;
  std::string innerKey_;
};

}  // namespace

ManifestKeyNames manifestKeyNamesOf(const Json& manifest) {
  ManifestKeyNames names;
  auto marker = manifest.find("manifest_body_encryption");
  names.bodyEncrypted = marker != manifest.end() && !marker->is_null();
  names.salt = innerText(manifest, "kdf_params", "salt");
  names.wrappedKey = innerText(manifest, "master_key_envelope", "wrapped_b64");
  return names;
}

ManifestKeyNames manifestKeyNamesOf(std::string_view storedText) {
  KeyNamesReader reader;
  // The result is ignored on purpose: a cut text yields false, yet the fields before the cut have
  // been read. A field beyond the cut keeps its default.
  Json::sax_parse(storedText.begin(), storedText.end(), &reader);
  return reader.names;
}

HeldKeyNames heldKeyNamesOf(const EncryptionKeyService& keys) {
  HeldKeyNames held;
  // The salt is given only together with an encryptor; its absence later keeps a locked machine
  // from reporting an earlier key.
  if (std::optional<KdfParams> params = keys.kdfParams(); params && keys.encryptor()) {
    held.salt = base64Encode(params->salt);
  }
  for (const std::optional<Bytes>& wrapped : {keys.masterKeyEnvelope(), keys.previousMasterKeyEnvelope()}) {
    if (wrapped) held.wrappedKeys.push_back(base64Encode(*wrapped));
  }
  return held;
}

// The wrapped key is tested before the salt, because a manifest under a held key normally shares
// the salt too and would otherwise be called earlierKey. With "YWN0aXZl" held, a manifest naming
// it is damaged; one naming "b2xk" under the same salt is earlierKey.
UnopenedManifest unopenedManifestCause(const ManifestKeyNames& names, const HeldKeyNames& held) {
  const auto& wrapped = held.wrappedKeys;
  if (!names.wrappedKey.empty() && std::find(wrapped.begin(), wrapped.end(), names.wrappedKey) != wrapped.end()) {
    return UnopenedManifest::damaged;
  }
  // Without the empty check, a manifest with no salt would match a machine that holds none.
  if (!held.salt.empty() && names.salt == held.salt) return UnopenedManifest::earlierKey;
  return UnopenedManifest::otherKey;
}

// The marker is tested here because unopenedManifestCause ignores it and would answer earlierKey
// for a manifest whose body is not encrypted.
bool underEarlierKey(const ManifestKeyNames& names, const HeldKeyNames& held) {
  // A manifest that names no wrapped key (the first form, its key derived
  // from the pass phrase) cannot be told apart without trying it.
  return names.bodyEncrypted && !names.wrappedKey.empty() &&
         unopenedManifestCause(names, held) == UnopenedManifest::earlierKey;
}

std::string earlierKeyPointsWarning(const std::string& setName, const std::string& destination) {
  return "The earlier restore points of \"" + setName + "\" on " + destination +
         " are encrypted under an earlier key that this machine no longer has. This run stored everything again; "
         "those points can be restored only with that earlier key (pass phrase).";
}

}  // namespace corvane
