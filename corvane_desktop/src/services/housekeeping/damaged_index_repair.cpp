#include "services/housekeeping/damaged_index_repair.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "common/errors.h"
#include "pipeline/stored_chunk.h"
#include "runtime/run_log.h"
#include "services/catalog/manifest_chunk_refs.h"
#include "services/catalog/pack_index_rebuild.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

std::string hexOf(const Sha256Digest& digest) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The largest body a rebuild looks for: it bounds the memory the walk
// holds. A larger one (a file backup's single body of a huge file) ends the
// walk, which then rebuilds the index in part.
constexpr std::int64_t kLargestBodySought = 256LL << 20;

struct SetReferences {
  std::vector<std::unordered_set<std::string>> perManifest;
  std::vector<std::int64_t> knownLengths;  // a file backup's file sizes: its bodies' plaintext lengths
  bool chunked = false;                    // some manifest names content-defined chunks (lengths unrecorded)
};

// The chunk ids of every readable manifest of the set, one set per manifest.
SetReferences manifestReferences(BackupBackend& backend, const std::string& prefix, AesGcmEncryptor* reader,
                                 RunLogger& log) {
  SetReferences out;
  std::set<std::int64_t> lengths;
  for (const std::string& key : backend.list(prefix)) {
    if (!endsWith(key, ".json")) continue;
    try {
      const std::optional<Bytes> bytes = backend.get(key);
      if (!bytes) continue;
      const Json manifest = resolveManifestBody(Json::parse(bytes->begin(), bytes->end()), reader);
      out.perManifest.push_back(manifestChunkIds(manifest));
      const Json* type = manifest.contains("type") ? &manifest["type"] : nullptr;
      if (type && type->is_string() && type->get<std::string>() != "file") {
        out.chunked = true;
      } else if (manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& f : manifest["files"]) {
          if (f.is_object() && f.contains("size") && f["size"].is_number_integer() && f["size"].get<std::int64_t>() > 0) {
            lengths.insert(f["size"].get<std::int64_t>());
          }
        }
      }
    } catch (const std::exception& e) {
      log.error("damaged_index: manifest " + key + " not counted: " + e.what());
    }
  }
  out.knownLengths.assign(lengths.begin(), lengths.end());
  return out;
}

std::string points(std::int64_t n) { return std::to_string(n) + " restore point" + (n == 1 ? "" : "s"); }

}  // namespace

bool DamagedIndexReview::anyRebuilt() const {
  for (const DamagedIndexOutcome& o : indexes) {
    if (o.rebuilt) return true;
  }
  return false;
}

std::string DamagedIndexReview::warning() const {
  std::string text;
  for (const DamagedIndexOutcome& o : indexes) {
    if (!text.empty()) text += " ";
    text += "The index " + o.idxKey + " was damaged; " + points(o.pointsNeedingIt) +
            (o.pointsNeedingIt == 1 ? " needs" : " need") + " it. ";
    if (o.rebuilt && o.complete) {
      text += "It was rebuilt from its pack (" + std::to_string(o.chunks) + " chunks), and those points restore again.";
    } else if (o.rebuilt) {
      text += "It was rebuilt from its pack only in part (" + std::to_string(o.chunks) +
              " chunks); the rest of the pack could not be read without its index, so those points may miss data.";
    } else {
      text += "Its pack's bytes do not allow a rebuild (sealed under another key, or damaged), so those points miss "
              "data; "
              "restore them from another copy of this destination if there is one.";
    }
  }
  return text;
}

DamagedIndexReview repairDamagedIndexes(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                        const std::vector<std::string>& damagedIdxKeys,
                                        AesGcmEncryptor* manifestReader,
                                        const std::function<bool(const std::string&)>& indexed, RunLogger& log) {
  DamagedIndexReview review;
  if (damagedIdxKeys.empty()) return review;
  const SetReferences refs = manifestReferences(backend, manifestsPrefix(userId, setId), manifestReader, log);
  const std::vector<std::unordered_set<std::string>>& manifests = refs.perManifest;
  std::unordered_set<std::string> referenced;
  for (const auto& ids : manifests) referenced.insert(ids.begin(), ids.end());
  PackRebuildHints hints;
  hints.referenced = [&referenced](const Sha256Digest& id) { return referenced.count(hexOf(id)) != 0; };
  hints.knownLengths = refs.knownLengths;
  hints.probeEveryLengthUpTo = refs.chunked ? static_cast<std::int64_t>(kMaxStoredChunkSize) : 0;
  hints.maxBodySize = std::min(kLargestBodySought,
                               std::max(hints.probeEveryLengthUpTo,
                                        refs.knownLengths.empty() ? std::int64_t{0} : refs.knownLengths.back()));
  // A gzip body is never longer than its plaintext; an encrypted one is 28 bytes longer.
  hints.maxBodySize = std::max<std::int64_t>(hints.maxBodySize, 64);
  // Bodies sealed under the run's key are walked with it; a pack sealed
  // under another key stops the walk at its first body.
  if (manifestReader) hints.dataKey = manifestReader->keyBytes();

  for (const std::string& idxKey : damagedIdxKeys) {
    DamagedIndexOutcome outcome{.idxKey = idxKey};
    const std::string packKey = idxKey.substr(0, idxKey.size() - 4) + ".pack";
    std::unordered_set<std::string> held;
    try {
      const std::optional<std::int64_t> size = backend.objectSize(packKey);
      std::int64_t packSize = size.value_or(-1);
      std::optional<Bytes> whole;
      if (packSize < 0) {
        // A destination that cannot tell sizes cheaply: the pack whole.
        whole = backend.get(packKey);
        if (!whole) throw StateError("its pack " + packKey + " is missing");
        packSize = static_cast<std::int64_t>(whole->size());
      }
      const PackRangeReader read = [&](std::int64_t offset, std::int64_t length) {
        if (whole) return Bytes(whole->begin() + offset, whole->begin() + offset + length);
        std::optional<Bytes> bytes = backend.getRange(packKey, offset, length);
        if (!bytes) throw StateError("pack " + packKey + " ended early");
        return std::move(*bytes);
      };
      const RebuiltPackIndex rebuilt = rebuildPackIndex(packSize, read, hints);
      if (rebuilt.chunks > 0) {
        for (std::size_t at = 16; at + 48 <= rebuilt.idx.size(); at += 48) {
          Sha256Digest id{};
          std::copy_n(rebuilt.idx.begin() + static_cast<std::ptrdiff_t>(at), 32, id.begin());
          held.insert(hexOf(id));
        }
        // Every record is proven by its hash: the rebuilt index replaces
        // the damaged one.
        if (backend.put(idxKey, rebuilt.idx)) {
          outcome.rebuilt = true;
          outcome.complete = rebuilt.complete();
          outcome.chunks = rebuilt.chunks;
        } else {
          log.error("damaged_index: rebuilt index of " + packKey + " not stored");
        }
      }
      log.info("damaged_index key=" + idxKey + " rebuilt_chunks=" + std::to_string(rebuilt.chunks) +
               " unplaced_bytes=" + std::to_string(rebuilt.unplacedBytes) + " stored=" +
               (outcome.rebuilt ? "true" : "false"));
    } catch (const std::exception& e) {
      log.error("damaged_index key=" + idxKey + " not rebuilt: " + e.what());
    }
    for (const auto& ids : manifests) {
      bool needs = false;
      for (const std::string& id : ids) {
        if (outcome.rebuilt ? held.count(id) != 0 : !indexed(id)) {
          needs = true;
          break;
        }
      }
      if (needs) ++outcome.pointsNeedingIt;
    }
    review.indexes.push_back(outcome);
  }
  log.error("damaged_index warning: " + review.warning());
  return review;
}

}  // namespace corvane
