#include "services/ai_assets/ai_asset_vault_restorer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "common/bounded_json.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"
#include "platform/atomic_file.h"
#include "services/ai_assets/vault_chunk_id.h"
#include "services/ai_assets/vault_transfer.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// What the snapshot record says the stored file was; each absent when the
// record does not say. The account backend answers 0 for a size it was not
// given, so in a record that predates the size kept in the metadata a size
// of 0 (and a chunk count of 0: a snapshot with chunks is never 0 chunks)
// counts as not said; a record that keeps its size in the metadata means
// what its fields say.
struct RecordedShape {
  std::optional<std::int64_t> chunkCount;
  std::optional<std::int64_t> sizeBytes;
  std::optional<std::int64_t> vectorCount;
};

std::optional<std::int64_t> integerIn(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::int64_t> countIn(const Json& object, const char* key) {
  const auto n = integerIn(object, key);
  return n && *n > 0 ? n : std::nullopt;
}

RecordedShape recordedShape(const Json& snapshot, const std::string& snapshotId) {
  RecordedShape shape;
  const auto metadataIt = snapshot.find("metadata");
  const Json metadata = metadataIt != snapshot.end() ? *metadataIt : Json();
  shape.chunkCount = countIn(snapshot, "chunk_count");
  if (!shape.chunkCount) shape.chunkCount = countIn(metadata, "chunk_count");
  shape.vectorCount = integerIn(metadata, "vector_count");
  const auto kept = integerIn(metadata, "size_bytes");
  if (!kept) {
    shape.sizeBytes = countIn(snapshot, "size_bytes");
    return shape;
  }
  const auto stated = integerIn(snapshot, "size_bytes");
  if (stated && *stated != *kept) {
    throw StateError("Snapshot " + snapshotId + " is recorded as " + std::to_string(*stated) + " bytes and as " +
                     std::to_string(*kept) + " bytes: its record is damaged. Nothing was restored.");
  }
  shape.sizeBytes = kept;
  return shape;
}

// The vector lines of a snapshot file: every non-blank line after the first (the manifest).
std::int64_t vectorLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileSystemError("open failed", path, errno);
  std::int64_t lines = 0;
  bool manifest = true;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (manifest) {
      manifest = false;
      continue;
    }
    ++lines;
  }
  return lines;
}

// The smallest and largest chunks the vault's chunker makes (the last chunk
// of a file may be smaller).
constexpr std::int64_t kSmallestChunk = 2048;
constexpr std::int64_t kLargestChunk = 65536;

std::string textIn(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string notAskedFor(const std::string& snapshotId, const std::string& why) {
  return "Snapshot " + snapshotId + " as the account served it is not the snapshot asked for: " + why +
         ". Nothing was restored.";
}

// Where the snapshot file's manifest line disagrees with the record asked
// for: its snapshot time against the record's version label, its index's
// name against the record's index name (each compared only when both say
// it), and a file stored by a backup that sealed its record against a
// record without seals; "" when they agree.
std::string manifestMismatch(const std::string& path, const std::string& versionLabel, const std::string& indexName,
                             bool recordSealed, bool countsSealed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileSystemError("open failed", path, errno);
  std::string line;
  while (std::getline(in, line) && line.find_first_not_of(" \t\r") == std::string::npos) {
  }
  // Only a record of an index snapshot (it names its index) must hold one;
  // the vault holds other files too.
  const std::string noManifest = indexName.empty() ? "" : "its first line is no snapshot manifest";
  Json manifest;
  try {
    manifest = parseBoundedJson<Json>(line, {}, false);
  } catch (const JsonTooComplexError&) {
    return noManifest;
  }
  if (!manifest.is_object() || !manifest.contains("_manifest")) return noManifest;
  // Written inside the encrypted file by backups that seal their record: a
  // record of it without seals was stripped of them.
  if (const auto sealedAs = manifest.find(kRecordSealVersionKey);
      !recordSealed && sealedAs != manifest.end() && !sealedAs->is_null()) {
    return "the file was stored by a backup that sealed its record, and the record does not carry its seals (they "
           "were taken out of it)";
  }
  if (const auto sealedAs = manifest.find(kRecordSealVersionKey); !countsSealed && sealedAs != manifest.end() &&
                                                                   sealedAs->is_number_integer() &&
                                                                   sealedAs->get<std::int64_t>() >= kCountSealVersion) {
    return "the file was stored by a backup that sealed its vector counts, and the record does not carry that seal "
           "(it was taken out of it)";
  }
  const std::string at = textIn(manifest, "snapshot_at");
  if (!versionLabel.empty() && !at.empty() && at != versionLabel) {
    return "the file is the snapshot taken at " + visibleText(at, LineFeeds::escape) + ", not the one of " +
           visibleText(versionLabel, LineFeeds::escape);
  }
  const Json index = manifest.contains("index") ? manifest["index"] : Json();
  const std::string name = textIn(index, "name");
  if (!indexName.empty() && !name.empty() && name != indexName) {
    return "the file is a snapshot of the index \"" + visibleText(name, LineFeeds::escape) + "\", not of \"" +
           visibleText(indexName, LineFeeds::escape) + "\"";
  }
  return "";
}

}  // namespace

std::int64_t restoreChunksToFile(HttpTransport& transport, AesGcmEncryptor& encryptor,
                                 const std::vector<std::string>& chunkIds,
                                 const std::function<std::optional<std::string>(const std::string&)>& urlFor,
                                 const std::string& outputPath, bool replaceExisting,
                                 const std::function<void(std::int64_t)>& afterChunk, bool shortWording,
                                 std::optional<std::int64_t> expectedBytes,
                                 const std::function<void(const std::string& sha256Hex)>& beforeKeep) {
  const fs::path target(outputPath);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device rd;
  const fs::path temp = folder / ("." + target.filename().string() + ".part-" + std::to_string(rd()));
  // O_EXCL and O_NOFOLLOW: nothing already there, not even a link, is written through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSystemError("open failed", temp.string(), errno);
  std::int64_t written = 0;
  try {
    Sha256 joined;
    std::int64_t index = 0;
    for (const std::string& id : chunkIds) {
      std::optional<std::string> url = urlFor(id);
      if (!url) throw StateError("Missing presigned URL for chunk " + id);
      Bytes stored;
      try {
        stored = getVaultChunk(transport, *url, id);
      } catch (const VaultHttpError& e) {
        if (!shortWording) throw;
        throw VaultHttpError(e.status(), "Chunk download failed (" + std::to_string(e.status()) + ") for " + id);
      }
      Bytes opened;
      try {
        opened = encryptor.decrypt(stored);
      } catch (const CorvaneError&) {
        // The encryptor's own wording names no chunk and no cause a user can act on.
        throw StateError(undecryptableChunkMessage(id));
      }
      Bytes plain = decodePlainStoredChunk(std::move(opened), parseVaultChunkId(id).contentId);
      written += static_cast<std::int64_t>(plain.size());
      // Past the recorded size the chunks cannot be the snapshot: stop before the disk fills.
      if (expectedBytes && written > *expectedBytes) {
        throw StateError("The chunks join to more than the " + std::to_string(*expectedBytes) +
                         " bytes that were stored: the snapshot is damaged. Nothing was restored.");
      }
      writeAllToFd(fd, plain, temp.string());
      joined.update(plain);
      if (afterChunk) afterChunk(++index);
    }
    if (expectedBytes && written != *expectedBytes) {
      throw StateError("The chunks join to " + std::to_string(written) + " bytes where " + std::to_string(*expectedBytes) +
                       " were stored: the snapshot is incomplete. Nothing was restored.");
    }
    if (beforeKeep) beforeKeep(joined.finishHex());
    if (::fsync(fd) != 0) throw FileSystemError("fsync failed", temp.string(), errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw FileSystemError("close failed", temp.string(), errno);
    if (replaceExisting) {
      if (::rename(temp.c_str(), target.c_str()) != 0) throw FileSystemError("rename failed", target.string(), errno);
    } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      throw FileSystemError("rename failed", target.string(), errno);
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  return written;
}

bool AiAssetVaultRestorer::sealedByAnyKey(const std::function<bool(const VaultSnapshotSealer&)>& matches) const {
  for (const auto& sealer : sealers_) {
    if (matches(*sealer)) return true;
  }
  return false;
}

AiAssetVaultRestorer::AiAssetVaultRestorer(BackupApiClient& api, ByteSpan deviceKey,
                                           std::shared_ptr<HttpTransport> transport, VaultSealBook* seals)
    : AiAssetVaultRestorer(api, DeviceKeyRing(deviceKey), std::move(transport), seals) {}

AiAssetVaultRestorer::AiAssetVaultRestorer(BackupApiClient& api, const DeviceKeyRing& keys,
                                           std::shared_ptr<HttpTransport> transport, VaultSealBook* seals)
    : api_(api),
      encryptor_(keys.encryptor()),
      keyTags_(keys.keyTags()),
      transport_(std::move(transport)),
      seals_(seals) {
  for (ByteSpan key : keys.keys()) sealers_.push_back(std::make_unique<VaultSnapshotSealer>(key));
  if (!transport_) transport_ = defaultHttpTransport();
}

AiAssetVaultRestoreResult AiAssetVaultRestorer::restore(const std::string& assetId, const std::string& outputPath,
                                                        const std::string& snapshotId, const Progress& progress) {
  throwIfCancelled(cancel_);
  Json snapshot;
  for (const Json& s : api_.aiAssetSnapshots(assetId)) {
    auto id = s.find("id");
    if (id != s.end() && id->is_string() && id->get<std::string>() == snapshotId) {
      snapshot = s;
      break;
    }
  }
  if (snapshot.is_null()) throw StateError("Snapshot " + snapshotId + " not found for asset " + assetId);

  std::vector<std::string> ids;
  auto hashes = snapshot.find("chunk_hashes");
  if (hashes != snapshot.end() && !hashes->is_null()) {
    if (!hashes->is_array()) throw FormatError("Snapshot \"chunk_hashes\" is not a list");
    for (const Json& h : *hashes) {
      if (!h.is_string()) throw FormatError("Snapshot \"chunk_hashes\" holds a value that is not text");
      ids.push_back(h.get<std::string>());
    }
  }
  if (ids.empty()) throw StateError("Snapshot has no chunks (was the upload incomplete?).");
  // The record says how many chunks and bytes the snapshot was: a chunk list
  // that the server cut short is refused before anything is downloaded, and
  // the joined bytes are checked against the size before the file exists.
  const RecordedShape recorded = recordedShape(snapshot, snapshotId);
  if (recorded.chunkCount && *recorded.chunkCount != static_cast<std::int64_t>(ids.size())) {
    throw StateError("Snapshot " + snapshotId + " is incomplete in the vault: its chunk list names " +
                     std::to_string(ids.size()) + " of the " + std::to_string(*recorded.chunkCount) +
                     " chunks it was stored in. Nothing was restored.");
  }
  const Json metadata = snapshot.contains("metadata") && snapshot["metadata"].is_object() ? snapshot["metadata"] : Json::object();
  const std::string versionLabel = textIn(snapshot, "version_label");
  const std::string indexName = textIn(metadata, "index_name");
  // The list must be one the chunks of the recorded size can make: a list
  // that repeats a chunk far past the size is refused before any download.
  if (recorded.sizeBytes) {
    const std::int64_t size = *recorded.sizeBytes;
    const std::int64_t most = size / kSmallestChunk + 1;
    const std::int64_t fewest = (size + kLargestChunk - 1) / kLargestChunk;
    const auto n = static_cast<std::int64_t>(ids.size());
    if (n > most || n < fewest) {
      throw StateError("Snapshot " + snapshotId + " has a chunk list of " + std::to_string(n) +
                       " entries, which cannot make the " + std::to_string(size) +
                       " bytes it was stored as: the list is damaged. Nothing was restored.");
    }
  }
  // A chunk stored under a key this machine does not hold (another
  // device's) can never open here: refused before anything is asked or
  // downloaded.
  for (const std::string& id : ids) {
    const VaultChunkName name = parseVaultChunkId(id);
    if (name.keyTag && !keyTags_.count(*name.keyTag)) throw StateError(undecryptableChunkMessage(id));
  }
  // A sealed record's list must be the one this device stored for this
  // snapshot, in its order.
  const std::string listSeal = textIn(metadata, kChunkListSealKey);
  const std::string contentSeal = textIn(metadata, kContentSealKey);
  const std::string countSeal = textIn(metadata, kCountSealKey);
  // A snapshot this machine stored: its record carries the seals kept here,
  // or it is not the record that was stored.
  if (const std::optional<KeptVaultSeals> kept = seals_ ? seals_->find(snapshotId) : std::nullopt) {
    if (listSeal.empty() || contentSeal.empty()) {
      throw StateError(notAskedFor(snapshotId, "its record lacks the seals this machine keeps for the snapshot it "
                                               "stored (they were taken out of it)"));
    }
    if (!VaultSnapshotSealer::sameSeal(listSeal, kept->chunkListSeal) ||
        !VaultSnapshotSealer::sameSeal(contentSeal, kept->contentSeal) ||
        (!kept->countSeal.empty() && !VaultSnapshotSealer::sameSeal(countSeal, kept->countSeal))) {
      throw StateError(notAskedFor(snapshotId, "its record carries other seals than the ones this machine keeps "
                                               "for the snapshot it stored"));
    }
  }
  if (!listSeal.empty()) {
    if (!sealedByAnyKey([&](const VaultSnapshotSealer& sealer) {
          return VaultSnapshotSealer::sameSeal(sealer.chunkListSeal(assetId, versionLabel, ids), listSeal);
        })) {
      throw StateError(notAskedFor(snapshotId, "its chunk list does not carry this device's seal (another "
                                               "snapshot's chunks, its own in another order, or a list another "
                                               "device stored)"));
    }
  }
  // The counts the backup sealed: a record served without its incomplete
  // mark, or with other counts, would restore a short snapshot as whole.
  if (!countSeal.empty()) {
    const SealedCounts counts = SealedCounts::of(metadata);
    if (!sealedByAnyKey([&](const VaultSnapshotSealer& sealer) {
          return VaultSnapshotSealer::sameSeal(sealer.countSeal(assetId, versionLabel, counts), countSeal);
        })) {
      throw StateError(notAskedFor(snapshotId, "its vector counts or its incomplete mark are not the ones its backup "
                                               "sealed (the record was changed)"));
    }
  }

  throwIfCancelled(cancel_);
  std::map<std::string, std::optional<std::string>> urls;
  forEachVaultChunkUrl(api_, ids, [&](const std::string& hash, std::optional<std::string> url) { urls[hash] = std::move(url); });
  std::int64_t missing = 0;
  for (const std::string& id : ids) {
    auto it = urls.find(id);
    if (it == urls.end() || !it->second) ++missing;
  }
  if (missing > 0) {
    throw StateError("Vault is missing " + std::to_string(missing) +
                     " chunks. Snapshot cannot be restored. Run with --json to see the full list.");
  }

  // The output's folder is never made here: callers write into a private
  // temporary folder, and one removed because the process is exiting at
  // once must not be made again (with the snapshot in clear) behind it.
  const std::int64_t total = static_cast<std::int64_t>(ids.size());
  AiAssetVaultRestoreResult result;
  result.outputPath = outputPath;
  result.chunkCount = total;
  result.bytesTransferred = restoreChunksToFile(
      *transport_, *encryptor_, ids, [&](const std::string& id) { return urls[id]; }, outputPath, true,
      [&](std::int64_t done) {
        throwIfCancelled(cancel_);
        if (progress) progress(done, total);
      },
      false, recorded.sizeBytes, [&](const std::string& sha256Hex) {
        if (contentSeal.empty()) return;
        if (!sealedByAnyKey([&](const VaultSnapshotSealer& sealer) {
              return VaultSnapshotSealer::sameSeal(sealer.contentSeal(assetId, versionLabel, indexName, sha256Hex),
                                                   contentSeal);
            })) {
          throw StateError(notAskedFor(snapshotId, "the joined chunks are not the file this device stored for it"));
        }
      });
  // The file's own manifest line must name the snapshot asked for.
  const bool recordSealed = !listSeal.empty() && !contentSeal.empty();
  if (const std::string mismatch = manifestMismatch(outputPath, versionLabel, indexName, recordSealed,
                                                    recordSealed && !countSeal.empty());
      !mismatch.empty()) {
    std::error_code ec;
    fs::remove(outputPath, ec);
    throw StateError(notAskedFor(snapshotId, mismatch));
  }
  // The vectors the file holds must be the ones the backup wrote.
  if (recorded.vectorCount) {
    const std::int64_t held = vectorLines(outputPath);
    if (held != *recorded.vectorCount) {
      std::error_code ec;
      fs::remove(outputPath, ec);
      throw StateError("Snapshot " + snapshotId + " holds " + std::to_string(held) + " vectors where its record says " +
                       std::to_string(*recorded.vectorCount) + " were written. Nothing was restored.");
    }
  }
  if (auto metadata = snapshot.find("metadata"); metadata != snapshot.end() && metadata->is_object()) {
    result.metadata = *metadata;
  }
  return result;
}

}  // namespace corvane
