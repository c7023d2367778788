/*
 * Builds the JSON text of a file backup manifest and, when a data key is used, the encrypted
 * envelope that replaces it. The small head goes through the JSON library, while the file entries
 * are appended as raw text, so no object grows with the number of files. Head, entries and tail
 * are joined by plain concatenation, so each part must end exactly where the next begins. The
 * envelope works the same way: its head stops inside an open string, which the base64 of IV,
 * ciphertext and tag then fills.
 */
#include "services/backup/file_manifest.h"

#include <algorithm>

#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_stream.h"
#include "models/json_reading.h"
#include "services/backup/previous_manifest.h"
#include "services/catalog/point_identity.h"
#include "services/backup/utf8_text.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

// Standard base64 with "=" padding, appended to `out`.
void appendBase64(std::string& out, ByteSpan bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Each three bytes form one 24-bit number, cut into four 6-bit indexes from the top down.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain; the missing low bits count as zero and "=" fills the group to
  // four characters. The single byte 0x4D gives "TQ==", the pair 0x4D 0x61 gives "TWE=".
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out += kAlphabet[(v >> 18) & 63];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

std::string fileManifestHead(const FileManifestHeader& header) {
  Json head = Json::object();
  head["version"] = 1;
  head["backup_set_id"] = header.backupSetId;
  head["backup_set_name"] = header.backupSetName;
  head["user_id"] = header.userId;
  head["started_at"] = header.startedAt;
  head["completed_at"] = header.completedAt;
  if (header.runNumber) head[kRunNumberField] = *header.runNumber;
  head["include_paths"] = header.includePaths;
  head["destination_id"] = header.destinationId;
  // Written as null when absent, unlike the optional fields around it, whose keys are left out.
  head["destination_path"] = header.destinationPath ? Json(*header.destinationPath) : Json(nullptr);
  if (header.fileCount) head["file_count"] = *header.fileCount;
  if (header.totalBytes) head["total_bytes"] = *header.totalBytes;
  if (header.run) writeRunCompleteness(head, *header.run);
  std::string out = head.dump();
  // The object always holds "version" by now, so the comma added next always follows a field.
  out.pop_back();  // the closing brace; "files" follows
  out += ",\"files\":[";
  return out;
}

void appendFileManifestEntry(std::string& out, const FileManifestEntry& file, bool first) {
  // Once per file: the id's hex digits and the time go straight into `out`.
  if (!first) out += ',';
  out += "{\"path\":";
  appendJsonString(out, file.path);
  out += ",\"relative_path\":";
  appendJsonString(out, file.relativePath);
  out += ",\"hash\":\"";
  appendHex(out, ByteSpan(file.hash));
  out += "\",\"size\":";
  out += std::to_string(file.size);
  out += ",\"modified_at\":\"";
  appendLocalIsoString(out, fromEpochMillis(file.modifiedAtMs));
  out += "\",\"storage_key\":\"";
  appendHex(out, ByteSpan(file.hash));
  out += '"';
  if (file.mode) {
    out += ",\"mode\":";
    // The mask drops the file type bits, and the number is decimal: 0100644 becomes 0644, written
    // as 420.
    out += std::to_string(*file.mode & 07777);
  }
  out += '}';
}

std::string fileManifestJson(const FileManifestHeader& header, const std::vector<FileManifestEntry>& files) {
  std::string out = fileManifestHead(header);
  // Only a guess to limit reallocation while appending; a low estimate costs time, not
  // correctness.
  std::size_t estimate = out.size() + 16;
  for (const FileManifestEntry& f : files) estimate += f.path.size() + f.relativePath.size() + 250;
  out.reserve(estimate);
  for (std::size_t i = 0; i < files.size(); ++i) appendFileManifestEntry(out, files[i], i == 0);
  out += kFileManifestTail;
  return out;
}

std::string encryptedManifestEnvelopeHead(const KdfParams& kdfParams, const std::optional<Bytes>& wrappedDataKey) {
  Json envelope = Json::object();
  injectEncryptionFields(envelope, wrappedDataKey, kdfParams);
  envelope["manifest_body_encryption"] = "v1";
  // Must remain the last field added, because the cut below removes the text's final two
  // characters.
  envelope["encrypted_body"] = "";
  std::string out = envelope.dump();
  // The body goes between the quotes of the empty "encrypted_body" that ends
  // the text, so the fields before it are written by the JSON library.
  out.resize(out.size() - kEncryptedManifestEnvelopeTail.size());
  return out;
}

std::string encryptedManifestEnvelope(std::string json, ByteSpan dataKey, const KdfParams& kdfParams,
                                      const std::optional<Bytes>& wrappedDataKey) {
  // The blob is assembled in place (IV, ciphertext, tag): with tens of
  // thousands of files the text runs to tens of megabytes, and an encryptor
  // working through buffers of its own would hold it twice more.
  AesGcmStreamEncryptor encryptor(dataKey);
  // Sized once for all three parts: 100 bytes of text need 12 + 100 + 16 = 128.
  Bytes blob(AesGcmEncryptor::kIvSize + json.size() + AesGcmEncryptor::kTagSize);
  std::copy(encryptor.iv().begin(), encryptor.iv().end(), blob.begin());
  encryptor.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                   blob.data() + AesGcmEncryptor::kIvSize);
  // Swapping with a temporary gives the memory back, where clear() could keep the capacity. A
  // caller that copies its text in instead of moving it still holds its own copy.
  std::string().swap(json);
  const Bytes tag = encryptor.finish();
  std::copy(tag.begin(), tag.end(), blob.end() - static_cast<std::ptrdiff_t>(tag.size()));

  std::string out = encryptedManifestEnvelopeHead(kdfParams, wrappedDataKey);
  // Base64 length rounded up to whole groups: 128 bytes give 130 / 3 * 4 = 172 characters.
  out.reserve(out.size() + (blob.size() + 2) / 3 * 4 + kEncryptedManifestEnvelopeTail.size());
  appendBase64(out, blob);
  out += kEncryptedManifestEnvelopeTail;
  return out;
}

// The key depends only on user, set and start time, so two runs of one set with the same
// millisecond would share it.
std::string manifestKeyFor(const std::string& userId, const std::string& setId, std::int64_t runStartMs) {
  return manifestsPrefixFor(userId, setId) + std::to_string(runStartMs) + ".json";
}

}  // namespace corvane
