#pragma once
// The file manifest: the JSON document of one file backup restore point.
// One compact JSON object with, in this
// order: "version" (1), "backup_set_id", "backup_set_name", "user_id",
// "started_at", "completed_at", "include_paths", "destination_id",
// "destination_path" (text or null), "file_count" and "total_bytes" (the
// number of files and the sum of their sizes, written by runs since they were
// added so a listing of heads can show them; older manifests lack them),
// "run_complete", "failed_item_count" and "failed_items" (whether the run
// stored everything, run_completeness.h; likewise) and "files"; each file is {"path",
// "relative_path", "hash", "size", "modified_at", "storage_key" (= hash),
// "mode"}: "mode" (the file's permission bits as a number, written by runs
// since it was added; older manifests lack it) caps the rights a restore
// gives the file (docs/file-manifest.md).
// No "type" key: readers take its absence as "file". Times are local ISO-8601
// without a zone designator.
//
// The text is written straight from the run's records, byte for byte what
// the JSON library's compact dump() of the same object gives, without
// building the object. fileManifestJson() holds the whole text (and
// encryptedManifestEnvelope() the blob and its base64 besides); the runner
// writes the same bytes a piece at a time through ManifestStreamWriter,
// which uses the parts declared below. With a key the text is replaced by
// the body-encrypted envelope: "encryption_version", "kdf_params",
// "master_key_envelope" (with a wrapped key), "manifest_body_encryption"
// ("v1") and "encrypted_body" (base64 of the encrypted text), in that order.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "services/catalog/run_completeness.h"
#include "services/keys/kdf_params.h"

namespace corvane {

// One file of the manifest; the texts are views into the caller's records.
struct FileManifestEntry {
  std::string_view path;          // absolute path at backup time
  std::string_view relativePath;  // begins with the root's label
  Sha256Digest hash{};            // chunk id
  std::int64_t size = 0;          // bytes as scanned
  std::int64_t modifiedAtMs = 0;  // written as local ISO-8601, three fraction digits
  // The file's permission bits (st_mode & 07777), written as "mode" after
  // "storage_key" when known.
  std::optional<std::uint32_t> mode = std::nullopt;
};

struct FileManifestHeader {
  std::string backupSetId;
  std::string backupSetName;
  std::string userId;
  std::string startedAt;
  std::string completedAt;
  std::vector<std::string> includePaths;
  std::string destinationId;
  std::optional<std::string> destinationPath;
  // The number of files and the sum of their sizes, written into the head
  // ("file_count", "total_bytes") when given, so that a listing which reads
  // only the heads can show them; readers of older manifests find neither.
  std::optional<std::int64_t> fileCount = std::nullopt;
  std::optional<std::int64_t> totalBytes = std::nullopt;
  // Whether the run stored everything ("run_complete", "failed_item_count",
  // "failed_items" after "total_bytes", run_completeness.h); every run
  // writes it, readers of older manifests find none.
  std::optional<RunCompleteness> run = std::nullopt;
  // The number the run named its manifest by when it built it (written as
  // "run_number" after "completed_at", point_identity.h); none: not written.
  std::optional<std::int64_t> runNumber = std::nullopt;
};

// The manifest's compact JSON text. Every path must be valid UTF-8 (the run
// fails files whose names are not before they get here); a header text that
// is not raises the JSON library's error.
std::string fileManifestJson(const FileManifestHeader& header, const std::vector<FileManifestEntry>& files);

// The envelope's compact JSON text around the encryption of `json` under the
// 32-byte data key (the blob any AesGcmEncryptor reads), which is released as
// soon as it is encrypted.
std::string encryptedManifestEnvelope(std::string json, ByteSpan dataKey, const KdfParams& kdfParams,
                                      const std::optional<Bytes>& wrappedDataKey);

// The same two texts in parts, for writers that produce them a piece at a
// time (see ManifestStreamWriter): the manifest is its head (up to and
// including `"files":[`), the entries in order (`first` for the first one,
// which takes no comma) and kFileManifestTail; the envelope is its head (up
// to and including the opening quote of "encrypted_body"), the base64 of the
// blob and kEncryptedManifestEnvelopeTail.
std::string fileManifestHead(const FileManifestHeader& header);
void appendFileManifestEntry(std::string& out, const FileManifestEntry& file, bool first);
inline constexpr std::string_view kFileManifestTail = "]}";
std::string encryptedManifestEnvelopeHead(const KdfParams& kdfParams, const std::optional<Bytes>& wrappedDataKey);
inline constexpr std::string_view kEncryptedManifestEnvelopeTail = "\"}";

// "users/<userId>/sets/<setId>/manifests/<runStartMs>.json".
std::string manifestKeyFor(const std::string& userId, const std::string& setId, std::int64_t runStartMs);

}  // namespace corvane
