#include "services/restore/manifest_files_parse.h"

#include <memory>
#include <span>
#include <string>
#include <thread>

#include "services/catalog/compact_manifest_scan.h"

#include "common/base64.h"
#include "encryption/aes_gcm_portable.h"
#include "encryption/aes_gcm_stream.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

ManifestWithFiles parseWithJsonLibrary(ByteSpan text);

std::size_t readerThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// The manifest whose text was cut just inside its top-level file list, with
// that list closed empty; nothing unless the cut list is the file list of a
// file restore point's manifest.
std::optional<ManifestWithFiles> parseCutHead(std::string_view cut) {
  std::string head(cut);
  head += "]}";
  ManifestWithFiles out;
  try {
    out = parseWithJsonLibrary(ByteSpan(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!out.filesSetAside) return std::nullopt;
  return out;
}

// The text as the file backup writes it, its entries read on several
// threads; nothing when it is in any other form (compact_manifest_scan.h).
std::optional<ManifestWithFiles> parseCompactManifest(std::string_view text, FileEntries entries) {
  const std::optional<CompactManifestText> split = splitCompactManifest(text);
  if (!split) return std::nullopt;
  std::optional<ManifestWithFiles> parsed = parseCutHead(split->head);
  if (!parsed) return std::nullopt;
  ManifestWithFiles out = std::move(*parsed);
  if (entries == FileEntries::skip) {
    out.filesSkipped = true;
    return out;
  }
  std::function<std::optional<ManifestFile>(const CompactManifestEntry&)> convert =
      [](const CompactManifestEntry& entry) -> std::optional<ManifestFile> {
    // Read as IsoTime::parse() reads it; a time it cannot read, or a bare
    // date, is the JSON path's to record as the entry's problem.
    thread_local LocalTimeReader times;
    ManifestFile file;
    if (entry.modifiedAt.size() < 19 || !times.read(entry.modifiedAt, file.modifiedAt.time)) return std::nullopt;
    file.modifiedAt.utc = entry.modifiedAt.find_first_of("Z+-", 19) != std::string_view::npos;
    file.relativePath = entry.relativePath;
    file.size = entry.size;
    file.storageKey = entry.storageKey;
    if (entry.mode) file.mode = recordedFileMode(*entry.mode);
    return file;
  };
  std::optional<std::vector<ManifestFile>> files = readCompactEntries(split->entries, readerThreads(), convert);
  if (!files) return std::nullopt;
  out.files = std::move(*files);
  return out;
}

// An encrypted manifest's envelope as the file backup writes it, its body
// taken as it stands rather than read a byte at a time.
std::optional<ManifestWithFiles> parseCompactEnvelope(std::string_view text) {
  const std::optional<CompactEnvelopeText> split = splitCompactEnvelope(text);
  if (!split) return std::nullopt;
  std::string head(split->head);
  head += "\"}";
  ManifestWithFiles out;
  try {
    out = parseWithJsonLibrary(ByteSpan(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!out.manifest.is_object()) return std::nullopt;
  auto body = out.manifest.find("encrypted_body");
  if (body == out.manifest.end() || !body->is_string() || !body->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  *body = std::string(split->body);
  return out;
}

}  // namespace

ManifestWithFiles parseManifestSettingFilesAside(ByteSpan text, FileEntries entries) {
  const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  if (std::optional<ManifestWithFiles> compact = parseCompactManifest(view, entries)) return std::move(*compact);
  if (std::optional<ManifestWithFiles> compact = parseCompactEnvelope(view)) return std::move(*compact);
  return parseWithJsonLibrary(text);
}

namespace {

ManifestWithFiles parseWithJsonLibrary(ByteSpan text) {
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
    out = ManifestWithFiles{Json::parse(text.begin(), text.end()), {}, false, false};
  }
  return out;
}

// Decrypts a stored blob in place; the plaintext is the span returned.
// Nothing when the blob is too short or its tag does not verify (the
// unauthenticated bytes are wiped).
std::optional<ByteSpan> decryptInPlace(std::span<std::uint8_t> blob, ByteSpan key) {
  const std::size_t ivSize = AesGcmEncryptor::kIvSize;
  const std::size_t tagSize = AesGcmEncryptor::kTagSize;
  if (blob.size() < ivSize + tagSize) return std::nullopt;
  const std::size_t length = blob.size() - ivSize - tagSize;
  std::uint8_t* text = blob.data() + ivSize;
  try {
    AesGcmStreamDecryptor decryptor(key, ByteSpan(blob.data(), ivSize));
    decryptor.update(ByteSpan(text, length), text);
    decryptor.finish(ByteSpan(text + length, tagSize));
  } catch (const std::exception&) {
    secureZero(blob.data(), blob.size());
    return std::nullopt;
  }
  return ByteSpan(text, length);
}

// The body parsed with its file list set aside, when it opens the ordinary
// way; nothing otherwise.
std::optional<ManifestWithFiles> openOrdinaryBody(const Json& envelope, ByteSpan key, FileEntries entries) {
  auto marker = envelope.find("manifest_body_encryption");
  auto body = envelope.find("encrypted_body");
  if (marker == envelope.end() || !marker->is_string() || *marker != "v1") return std::nullopt;
  if (body == envelope.end() || !body->is_string()) return std::nullopt;
  try {
    Bytes blob = decodeCompactBody(body->get_ref<const std::string&>(), readerThreads());
    std::optional<ByteSpan> plain = decryptInPlace(blob, key);
    if (!plain) return std::nullopt;
    ManifestWithFiles opened = parseManifestSettingFilesAside(*plain, entries);
    if (!opened.manifest.is_object()) return std::nullopt;
    return opened;
  } catch (const std::exception&) {
    return std::nullopt;  // the key library's path says what is wrong
  }
}

}  // namespace

namespace {

constexpr const char* kEnvelopeFields[] = {"encryption_version", "kdf_params", "master_key_envelope"};

std::string_view viewOf(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The head of a plaintext manifest whose text starts with `text`: the keys
// before its top-level file list, the list itself skipped.
std::optional<ManifestWithFiles> headOfPlainText(std::string_view text) {
  const std::size_t seam = text.find(compact_manifest_seams::kFilesSeam);
  if (seam == std::string_view::npos) return std::nullopt;
  std::optional<ManifestWithFiles> out = parseCutHead(text.substr(0, seam + compact_manifest_seams::kFilesSeam.size()));
  if (!out || !out->manifest.is_object()) return std::nullopt;
  out->filesSkipped = true;
  return out;
}

bool base64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The envelope's keys before its body, the body left an empty text; nothing
// when they are not a body-encrypted envelope of the "v1" form.
std::optional<Json> envelopeHead(std::string_view head) {
  std::string text(head);
  text += "\"}";
  Json envelope;
  try {
    envelope = Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!envelope.is_object()) return std::nullopt;
  auto marker = envelope.find("manifest_body_encryption");
  auto body = envelope.find("encrypted_body");
  if (marker == envelope.end() || !marker->is_string() || *marker != "v1") return std::nullopt;
  if (body == envelope.end() || !body->is_string() || !body->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return envelope;
}

void copyEnvelopeFields(Json& envelope, Json& manifest) {
  for (const char* field : kEnvelopeFields) {
    auto it = envelope.find(field);
    if (it != envelope.end()) manifest[field] = std::move(*it);
  }
}

}  // namespace

std::optional<ManifestWithFiles> readManifestHead(ByteSpan prefix, const Bytes* key) {
  const std::string_view text = viewOf(prefix);
  if (!text.starts_with('{')) return std::nullopt;
  const std::size_t bodySeam = text.find(compact_manifest_seams::kBodySeam);
  if (bodySeam == std::string_view::npos) return headOfPlainText(text);
  if (!key) return std::nullopt;
  const std::size_t bodyAt = bodySeam + compact_manifest_seams::kBodySeam.size();
  std::optional<Json> envelope = envelopeHead(text.substr(0, bodyAt));
  if (!envelope) return std::nullopt;
  // The letters of the body that this prefix holds, whole groups of four.
  std::size_t end = bodyAt;
  while (end < text.size() && base64Letter(text[end])) ++end;
  if (end < text.size() && text[end] != '"' && text[end] != '=') return std::nullopt;
  const std::size_t groups = (end - bodyAt) / 4;
  Bytes blob;
  try {
    blob = decodeCompactBody(text.substr(bodyAt, groups * 4), 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (blob.size() <= AesGcmEncryptor::kIvSize) return std::nullopt;
  try {
    AesGcmStreamDecryptor decryptor(*key, ByteSpan(blob.data(), AesGcmEncryptor::kIvSize));
    std::uint8_t* plain = blob.data() + AesGcmEncryptor::kIvSize;
    const std::size_t length = blob.size() - AesGcmEncryptor::kIvSize;
    decryptor.update(ByteSpan(plain, length), plain);
    std::optional<ManifestWithFiles> head = headOfPlainText(viewOf(ByteSpan(plain, length)));
    secureZero(blob);
    if (!head) return std::nullopt;
    copyEnvelopeFields(*envelope, head->manifest);
    return head;
  } catch (const std::exception&) {
    secureZero(blob);
    return std::nullopt;
  }
}

std::optional<ManifestWithFiles> openCompactManifest(Bytes&& stored, const Bytes* key) {
  const std::string_view text = viewOf(stored);
  if (std::optional<ManifestWithFiles> plain = parseCompactManifest(text, FileEntries::read)) {
    Bytes().swap(stored);
    return plain;
  }
  if (!key) return std::nullopt;
  const std::optional<CompactEnvelopeText> split = splitCompactEnvelope(text);
  if (!split) return std::nullopt;
  std::optional<Json> envelope = envelopeHead(split->head);
  if (!envelope) return std::nullopt;
  // The body decodes over its own letters in the stored text, so a body of
  // tens of megabytes needs no second, freshly cleared buffer; a body not in
  // the sliced form decodes from a copy instead, as base64 decoding rules.
  Bytes copy;
  std::span<std::uint8_t> blob(stored.data() + (split->body.data() - text.data()), split->body.size());
  if (std::optional<std::size_t> decoded = decodeCompactBodyInPlace(blob, readerThreads())) {
    blob = blob.first(*decoded);
  } else {
    try {
      copy = decodeCompactBody(split->body, readerThreads());
    } catch (const std::exception&) {
      return std::nullopt;
    }
    Bytes().swap(stored);
    blob = copy;
  }
  std::optional<ByteSpan> body = decryptInPlace(blob, *key);
  if (!body) {
    // The stored text was decoded over: it is no longer the manifest, and a
    // caller must never read it as one (another key needs the stored bytes).
    Bytes().swap(stored);
    return std::nullopt;
  }
  std::optional<ManifestWithFiles> opened;
  try {
    opened = parseCompactManifest(viewOf(*body), FileEntries::read);
  } catch (const std::exception&) {
    opened.reset();
  }
  secureZero(blob.data(), blob.size());
  Bytes().swap(stored);
  if (!opened) return std::nullopt;
  copyEnvelopeFields(*envelope, opened->manifest);
  return opened;
}

ManifestWithFiles openManifestBodySettingFilesAside(Json envelope, const AesGcmEncryptor& encryptor,
                                                    FileEntries entries) {
  auto marker = envelope.find("manifest_body_encryption");
  if (marker == envelope.end() || marker->is_null()) return ManifestWithFiles{std::move(envelope), {}, false, false};
  // The body is decrypted in place, not by the process's encryptor: a body
  // holds a whole file list (tens of megabytes for a large tree), and the
  // native encryptor would keep, for good, two buffers of the next power of
  // two above it.
  Bytes key = encryptor.keyBytes();
  std::optional<ManifestWithFiles> opened = openOrdinaryBody(envelope, key, entries);
  if (!opened) {
    PortableAesGcmEncryptor decryptor(key);
    secureZero(key);
    std::optional<Json> body = unwrapEncryptedBody(envelope, decryptor);
    opened = ManifestWithFiles{body ? std::move(*body) : Json(envelope), {}, false, false};
  }
  secureZero(key);
  for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) {
    auto it = envelope.find(field);
    if (it != envelope.end()) opened->manifest[field] = std::move(*it);
  }
  return std::move(*opened);
}

}  // namespace corvane
