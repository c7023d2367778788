#include "services/restore/manifest_files_parse.h"

#include <memory>
#include <string>

#include "common/base64.h"
#include "encryption/aes_gcm_portable.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

ManifestWithFiles parseManifestSettingFilesAside(const Bytes& text) {
  ManifestWithFiles out;
  // Depths as the parser reports them: 1 for the top-level keys and the
  // lists they hold, 2 for an element of such a list.
  bool lastKeyIsFiles = false;
  bool inFiles = false;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::key:
        if (depth == 1) lastKeyIsFiles = parsed.is_string() && parsed.get_ref<const std::string&>() == "files";
        return true;
      case Json::parse_event_t::array_start:
        if (depth == 1 && lastKeyIsFiles) {
          inFiles = true;
          out.filesSetAside = true;
          out.files.clear();  // a repeated "files" key: the last one counts, as in the JSON
        }
        return true;
      case Json::parse_event_t::array_end:
        if (depth == 1) inFiles = false;
        return true;
      case Json::parse_event_t::object_end:
        if (depth == 2 && inFiles) {
          out.files.push_back(readManifestFile(parsed));
          return false;
        }
        return true;
      default:
        return true;
    }
  };
  out.manifest = Json::parse(text.begin(), text.end(), callback);
  auto filesIt = out.manifest.is_object() ? out.manifest.find("files") : out.manifest.end();
  // The list set aside was not the one the JSON ended with ("files" given
  // again as something else), or it held elements that are not maps: hand
  // the JSON over whole and let the listing judge it.
  const bool clean = filesIt != out.manifest.end() && filesIt->is_array() && filesIt->empty();
  auto type = out.manifest.is_object() ? out.manifest.find("type") : out.manifest.end();
  const bool fileList = type == out.manifest.end() || !type->is_string() ||
                        isFileListType(type->get_ref<const std::string&>());
  if (out.filesSetAside && (!clean || !fileList)) {
    out = ManifestWithFiles{Json::parse(text.begin(), text.end()), {}, false};
  }
  return out;
}

namespace {

// The decrypted body, when it opens the ordinary way; nothing otherwise.
std::optional<Bytes> decryptedBody(const Json& envelope, AesGcmEncryptor& decryptor) {
  auto marker = envelope.find("manifest_body_encryption");
  auto body = envelope.find("encrypted_body");
  if (marker == envelope.end() || !marker->is_string() || *marker != "v1") return std::nullopt;
  if (body == envelope.end() || !body->is_string()) return std::nullopt;
  try {
    return decryptor.decrypt(base64Decode(body->get_ref<const std::string&>()));
  } catch (const std::exception&) {
    return std::nullopt;  // the key library's path says what is wrong
  }
}

}  // namespace

ManifestWithFiles openManifestBodySettingFilesAside(Json envelope, const AesGcmEncryptor& encryptor) {
  auto marker = envelope.find("manifest_body_encryption");
  if (marker == envelope.end() || marker->is_null()) return ManifestWithFiles{std::move(envelope), {}, false};
  // An encryptor of its own, one that decrypts straight into the plaintext:
  // the process's native encryptor would keep, for good, two buffers of the
  // next power of two above the body (tens of megabytes for a large tree).
  Bytes key = encryptor.keyBytes();
  auto decryptor = std::make_unique<PortableAesGcmEncryptor>(key);
  secureZero(key);

  std::optional<ManifestWithFiles> opened;
  if (std::optional<Bytes> plain = decryptedBody(envelope, *decryptor)) {
    try {
      opened = parseManifestSettingFilesAside(*plain);
      if (!opened->manifest.is_object()) opened.reset();
    } catch (const std::exception&) {
      opened.reset();
    }
  }
  if (!opened) {
    std::optional<Json> body = unwrapEncryptedBody(envelope, *decryptor);
    opened = ManifestWithFiles{body ? std::move(*body) : Json(envelope), {}, false};
  }
  for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) {
    auto it = envelope.find(field);
    if (it != envelope.end()) opened->manifest[field] = std::move(*it);
  }
  return std::move(*opened);
}

}  // namespace corvane
