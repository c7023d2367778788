#include "services/housekeeping/damaged_index_repair.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.h"
#include "pack/pack_format.h"
#include "pipeline/stored_chunk.h"
#include "runtime/run_log.h"
#include "services/catalog/manifest_chunk_refs.h"
#include "services/catalog/chunk_resolver.h"
#include "compression/gzip_compressor.h"
#include "services/catalog/idx_records.h"
#include "services/catalog/index_pack_check.h"
#include "services/catalog/pack_index_rebuild.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/keys/secret_bytes.h"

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

// Loads the catalog of every pack of the set; a listing that failed (or
// was cut short) raises, never passing for a set with fewer packs.
void loadWhole(ChunkResolver& everyPack, BackupBackend& backend) {
  everyPack.loadCatalog();
  if (const std::optional<std::string>& failure = everyPack.listingFailure()) {
    throw StorageError(backend.name() + ": the listing of '" + everyPack.packsPrefix() + "' failed: " + *failure);
  }
}

// The chunk ids of every readable manifest of the set, one set per manifest.
SetReferences manifestReferences(BackupBackend& backend, const std::string& prefix, AesGcmEncryptor* reader,
                                 AesGcmEncryptor* otherKey, const std::function<void(const std::string&)>& onError) {
  SetReferences out;
  std::set<std::int64_t> lengths;
  for (const std::string& key : backend.listWhole(prefix)) {
    if (!isManifestKey(key)) continue;
    try {
      const std::optional<Bytes> bytes = backend.get(key);
      if (!bytes) continue;
      // During an open rotation a point not yet moved is under the other key.
      const Json manifest = openManifestBody(Json::parse(bytes->begin(), bytes->end()), reader, otherKey);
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
      onError("manifest " + key + " not counted: " + e.what());
    }
  }
  out.knownLengths.assign(lengths.begin(), lengths.end());
  return out;
}

// The lengths a walk looks for, by what the manifests record; the ids
// wanted and the key are the caller's.
PackRebuildHints lengthHints(const SetReferences& refs) {
  PackRebuildHints hints;
  hints.knownLengths = refs.knownLengths;
  hints.probeEveryLengthUpTo = refs.chunked ? static_cast<std::int64_t>(kMaxStoredChunkSize) : 0;
  hints.maxBodySize = std::min(kLargestBodySought,
                               std::max(hints.probeEveryLengthUpTo,
                                        refs.knownLengths.empty() ? std::int64_t{0} : refs.knownLengths.back()));
  // A gzip body is never longer than its plaintext; an encrypted one is 28 bytes longer.
  hints.maxBodySize = std::max<std::int64_t>(hints.maxBodySize, 64);
  return hints;
}

struct IndexRecheck {
  bool confirmed = false;       // a fresh read fails the same check
  std::string detail;           // why not, when not
  std::int64_t storedCount = 0; // the record count its header names, when it has one
  bool whole = false;           // it reads whole now
};

// Reads the index again and checks it as the catalog did (it parses, and its
// records follow one another from the pack's first body).
IndexRecheck recheckIndex(BackupBackend& backend, const std::string& idxKey) {
  IndexRecheck out;
  ObjectRead read;
  try {
    read = backend.read(idxKey);
  } catch (const std::exception& e) {
    read = ObjectRead::failed(e.what());
  }
  if (read.status == ObjectStatus::absent) {
    out.detail = "it is gone on a fresh read";
    return out;
  }
  if (read.status == ObjectStatus::failed) {
    out.detail = "a fresh read failed, so it is left as it is (" + read.detail + ")";
    return out;
  }
  if (read.bytes.size() >= kIdxHeaderSize) {
    std::uint32_t count = 0;
    std::memcpy(&count, read.bytes.data() + 8, sizeof count);  // little-endian, as stored
    // A count is believed only when the file's length agrees with it.
    if (std::memcmp(read.bytes.data(), "CVIX", 4) == 0 &&
        read.bytes.size() == kIdxHeaderSize + std::size_t{48} * count) {
      out.storedCount = count;
    }
  }
  try {
    std::int64_t next = 0;
    bool inStep = true;
    visitIdxRecords(read.bytes, [&](const Sha256Digest&, std::uint32_t, const ChunkLocation& location) {
      if (location.offset != next) inStep = false;
      next = location.offset + location.length;
    });
    if (inStep) {
      out.whole = true;
      out.detail = "a fresh read parses whole (the first read was damaged on the way)";
      return out;
    }
  } catch (const std::exception& e) {
    out.detail = e.what();
  }
  out.confirmed = true;
  return out;
}

// The most indexes a run checks against their packs for content no index
// lists (each check reads the pack).
constexpr std::size_t kMostIndexesChecked = 8;

// Whether the first record of `idx` that reaches past its pack's end holds
// its chunk in the pack's bytes up to that end, opened under one of `keys`
// (an empty one for plain bodies): the pack is whole there, and the record's
// length is what changed. A pack cut short fails this at once.
bool cutRecordHoldsItsChunk(BackupBackend& backend, const std::string& packKey, ByteSpan idx,
                            const std::vector<SecretBytes>& keys) {
  const std::optional<std::int64_t> packSize = backend.objectSize(packKey);
  if (!packSize) return false;
  std::optional<std::pair<Sha256Digest, ChunkLocation>> cut;
  visitIdxRecords(idx, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation& location) {
    if (!cut && static_cast<std::int64_t>(kPackHeaderSize) + location.offset + location.length > *packSize) {
      cut.emplace(id, location);
    }
  });
  if (!cut) return false;
  const std::int64_t start = static_cast<std::int64_t>(kPackHeaderSize) + cut->second.offset;
  if (start >= *packSize) return false;
  const std::optional<Bytes> body = backend.getRange(packKey, start, *packSize - start);
  if (!body) return false;
  for (const SecretBytes& key : keys) {
    Bytes plain;
    if (key.empty()) {
      plain = *body;
    } else {
      try {
        plain = createAesGcmEncryptor(key.span())->decrypt(*body);
      } catch (const std::exception&) {
        continue;  // not sealed under this key, or not whole: the pack is cut short
      }
    }
    if (sha256(plain) == cut->first) return true;
    // A compressed body is one gzip member, taking the whole body.
    const std::optional<GzipMember> member =
        gunzipFirstMember(plain, std::max(kMaxStoredChunkSize, static_cast<std::size_t>(plain.size()) * 64));
    if (member && member->length == plain.size() && sha256(member->bytes) == cut->first) return true;
  }
  return false;
}

// The indexes to check against their packs (IndexSuspicions), apart from
// those already confirmed damaged.
std::vector<std::string> suspectIndexes(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                        const IndexSuspicions& suspicions,
                                        const std::unordered_set<std::string>& referenced,
                                        const std::function<bool(const std::string&)>& indexed,
                                        const std::vector<SecretBytes>& keys, RunLogger& log) {
  std::vector<std::string> out;
  for (const std::string& idxKey : suspicions.pastPackEnd) {
    const std::string packKey = idxKey.substr(0, idxKey.size() - 4) + ".pack";
    try {
      const std::optional<Bytes> idx = backend.get(idxKey);
      if (idx && cutRecordHoldsItsChunk(backend, packKey, *idx, keys)) {
        out.push_back(idxKey);
      } else {
        log.info("damaged_index key=" + idxKey + " reaches past its pack's end, and the pack ends inside that "
                 "record's chunk: the pack is cut short, not the index");
      }
    } catch (const std::exception& e) {
      log.error("damaged_index key=" + idxKey + " not checked against its pack: " + e.what());
    }
  }
  if (!suspicions.contentMissing) return out;
  // Content no index lists: those of any key, of packs gone, and copies
  // recorded as damaged explain it without a changed index.
  ChunkResolver everyPack(std::shared_ptr<BackupBackend>(std::shared_ptr<void>(), &backend), setId, userId);
  loadWhole(everyPack, backend);
  std::size_t hidden = 0;
  for (const std::string& id : referenced) {
    hidden += !indexed(id) && !everyPack.contains(id) && everyPack.recordedDamagedCopies(id).empty();
  }
  if (hidden == 0) return out;
  // A changed id leaves one record no manifest names per hidden chunk: the
  // indexes with the fewest such records are checked first, at most
  // kMostIndexesChecked per run (a chunk lost for good must not have every
  // pack walked on every run); ties are taken in a random order, so a later
  // run checks others.
  std::vector<std::pair<std::size_t, std::string>> candidates;
  for (const std::string& key : backend.listWhole(everyPack.packsPrefix())) {
    if (!endsWith(key, ".idx") || std::find(out.begin(), out.end(), key) != out.end()) continue;
    try {
      const std::optional<Bytes> idx = backend.get(key);
      if (!idx) continue;
      std::size_t unreferenced = 0;
      visitIdxRecords(*idx, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation&) {
        unreferenced += referenced.count(hexOf(id)) == 0;
      });
      if (unreferenced > 0) candidates.emplace_back(unreferenced, key);
    } catch (const std::exception& e) {
      log.error("damaged_index key=" + key + " not checked against its pack: " + e.what());
    }
  }
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937(std::random_device()()));
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& candidate : candidates) {
    if (out.size() >= kMostIndexesChecked) break;
    out.push_back(candidate.second);
  }
  log.info("damaged_index hidden_chunks=" + std::to_string(hidden) + " indexes_checked=" + std::to_string(out.size()));
  return out;
}

std::string points(std::int64_t n) { return std::to_string(n) + " restore point" + (n == 1 ? "" : "s"); }

}  // namespace

PackRebuildHints packWalkHints(BackupBackend& backend, const std::string& userId, const std::string& setId,
                               AesGcmEncryptor* reader, AesGcmEncryptor* otherKey,
                               const std::function<void(const std::string&)>& onError) {
  return lengthHints(manifestReferences(backend, manifestsPrefix(userId, setId), reader, otherKey, onError));
}

bool storeProvenIndex(BackupBackend& backend, const std::string& idxKey, ByteSpan storedIdx,
                      const IndexPackCheck& check, std::string& whyNot) {
  if (check.verdict != IndexVerdict::damaged) {
    whyNot = "the pack does not prove it damaged";
    return false;
  }
  const auto storedRecords = static_cast<std::int64_t>(
      storedIdx.size() > kIdxHeaderSize ? (storedIdx.size() - kIdxHeaderSize) / kIdxRecordSize : 0);
  if (check.proven.chunks < storedRecords) {
    whyNot = "the pack's index lists " + std::to_string(check.proven.chunks) + " chunks, the stored one names " +
             std::to_string(storedRecords);
    return false;
  }
  try {
    if (backend.put(idxKey, check.proven.idx)) return true;
    whyNot = "refused";
  } catch (const std::exception& e) {
    whyNot = e.what();
  }
  return false;
}

bool DamagedIndexReview::failed() const {
  for (const DamagedIndexOutcome& o : indexes) {
    if (!o.rebuilt && !o.packMissing) return true;
  }
  return false;
}

bool DamagedIndexReview::anyRebuilt() const {
  for (const DamagedIndexOutcome& o : indexes) {
    if (o.rebuilt) return true;
  }
  return false;
}

void DamagedIndexReview::settle(const std::function<bool(const std::string&)>& storedAgain) {
  std::vector<bool> stored(missingIds.size());
  for (std::size_t i = 0; i < missingIds.size(); ++i) stored[i] = storedAgain(missingIds[i]);
  for (DamagedIndexOutcome& o : indexes) {
    if (o.rebuilt) continue;
    std::vector<std::vector<std::uint32_t>> still;
    for (std::vector<std::uint32_t>& missing : o.missingPerPoint) {
      std::erase_if(missing, [&stored](std::uint32_t at) { return stored[at]; });
      if (missing.empty()) {
        ++o.pointsRestoredAgain;
      } else {
        still.push_back(std::move(missing));
      }
    }
    o.missingPerPoint = std::move(still);
    o.pointsNeedingIt = static_cast<std::int64_t>(o.missingPerPoint.size());
  }
}

std::string DamagedIndexReview::warning() const {
  std::string text;
  for (const DamagedIndexOutcome& o : indexes) {
    if (!text.empty()) text += " ";
    text += "The index " + o.idxKey + " was damaged; ";
    const std::int64_t healed = o.pointsRestoredAgain;
    if (o.pointsNeedingIt > 0 || healed == 0) {
      text += points(o.pointsNeedingIt) + (o.pointsNeedingIt == 1 ? " needs" : " need") + " it. ";
    }
    if (healed > 0) {
      const std::string which = o.pointsNeedingIt > 0 ? std::to_string(healed) + " other restore point" + (healed == 1 ? "" : "s")
                                                      : "the " + points(healed);
      text += which + " that needed it " +
              (healed == 1 ? "restores" : "restore") + " again: this run stored what " + (healed == 1 ? "it" : "they") +
              " missed again from the source. ";
    }
    if (!o.rebuilt && o.pointsNeedingIt == 0) {
      text += o.packMissing ? "Its pack is missing; no restore point misses data."
                            : "The index was left as it is; no restore point misses data.";
    } else if (o.rebuilt && o.complete) {
      text += "It was rebuilt from its pack (" + std::to_string(o.chunks) + " chunks), and those points restore again.";
    } else if (o.rebuilt) {
      text += "It was rebuilt from its pack only in part (" + std::to_string(o.chunks) +
              " chunks); the rest of the pack could not be read without its index, so those points may miss data.";
    } else if (o.packMissing) {
      text += "Its pack is missing, so those points miss data; restore them from another copy of this destination "
              "if there is one.";
    } else if (o.chunks > 0) {
      text += "Its pack could be read back only in part (" + std::to_string(o.chunks) +
              " chunks placed), so the index was left as it is rather than replaced by one listing fewer pieces; "
              "those points may miss data until a later backup rebuilds it whole.";
    } else {
      text += "Its pack's bytes do not allow a rebuild (sealed under another key, or damaged), so those points miss "
              "data; "
              "restore them from another copy of this destination if there is one.";
    }
  }
  return text;
}

std::vector<std::string> damagedIndexesToReview(BackupBackend& backend, const std::string& userId,
                                                const std::string& setId, const std::vector<std::string>& runDamaged,
                                                bool rotationOpen) {
  std::vector<std::string> out = runDamaged;
  if (!rotationOpen) return out;
  ChunkResolver everyPack(std::shared_ptr<BackupBackend>(std::shared_ptr<void>(), &backend), setId, userId);
  loadWhole(everyPack, backend);
  auto add = [&out](const std::string& key) {
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  };
  for (const std::string& key : everyPack.damagedIndexes()) add(key);
  // A read-only catalog keeps the records of an index out of step with its
  // pack, and only marks the pack: such an index is damaged all the same.
  for (const std::string& key : backend.listWhole(everyPack.packsPrefix())) {
    if (endsWith(key, ".idx") && everyPack.indexMisfits(key.substr(0, key.size() - 4) + ".pack")) add(key);
  }
  return out;
}

DamagedIndexReview repairDamagedIndexes(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                        const std::vector<std::string>& damagedIdxKeys,
                                        AesGcmEncryptor* manifestReader, AesGcmEncryptor* otherKey,
                                        const std::function<bool(const std::string&)>& indexed, RunLogger& log,
                                        const IndexSuspicions& suspicions) {
  DamagedIndexReview review;
  // The stored index as a fresh read finds it: one that now reads whole was
  // met through a fault on the way and is neither rebuilt nor reported.
  std::vector<std::pair<std::string, IndexRecheck>> confirmed;
  for (const std::string& idxKey : damagedIdxKeys) {
    IndexRecheck recheck = recheckIndex(backend, idxKey);
    if (recheck.confirmed) {
      confirmed.emplace_back(idxKey, std::move(recheck));
      continue;
    }
    log.info("damaged_index key=" + idxKey + " not damaged: " + recheck.detail);
    if (recheck.whole) ++review.readWholeAgain;
  }
  if (confirmed.empty() && !suspicions.any()) return review;

  const SetReferences refs =
      manifestReferences(backend, manifestsPrefix(userId, setId), manifestReader, otherKey,
                         [&log](const std::string& what) { log.error("damaged_index: " + what); });
  const std::vector<std::unordered_set<std::string>>& manifests = refs.perManifest;
  std::unordered_set<std::string> referenced;
  for (const auto& ids : manifests) referenced.insert(ids.begin(), ids.end());
  PackRebuildHints hints = lengthHints(refs);
  hints.referenced = [&referenced](const Sha256Digest& id) { return referenced.count(hexOf(id)) != 0; };
  // Bodies sealed under the run's key are walked with it; a pack sealed
  // under another key stops the walk at its first body, and is walked again
  // under the open rotation's other key (a pack the rotation has not moved
  // yet, or moved already).
  std::vector<SecretBytes> walkKeys;
  walkKeys.emplace_back(manifestReader ? manifestReader->keyBytes() : Bytes());
  if (manifestReader && otherKey) walkKeys.emplace_back(otherKey->keyBytes());

  std::vector<std::unordered_set<std::string>> heldPerIndex;
  bool anyLeft = false;
  for (const auto& [idxKey, recheck] : confirmed) {
    DamagedIndexOutcome outcome{.idxKey = idxKey};
    const std::string packKey = idxKey.substr(0, idxKey.size() - 4) + ".pack";
    std::unordered_set<std::string> held;
    try {
      // A walk that places fewer than every body may stem from a read
      // damaged on the way: a second walk reads the pack afresh.
      RebuiltPackIndex rebuilt;
      for (const SecretBytes& key : walkKeys) {
        hints.dataKey = key.copy();
        for (int walk = 0; walk < 2; ++walk) {
          rebuilt = walkPackForIndex(backend, packKey, hints);
          if (rebuilt.complete()) break;
          log.info("damaged_index key=" + idxKey + " walk " + std::to_string(walk + 1) + " placed " +
                   std::to_string(rebuilt.chunks) + " chunks, " + std::to_string(rebuilt.unplacedBytes) +
                   " bytes unplaced");
        }
        if (rebuilt.complete() && rebuilt.chunks > 0) break;
      }
      outcome.chunks = rebuilt.chunks;
      // Every record is proven by its hash, and the rebuild places every
      // body of the pack: only then does it replace the stored index, and
      // never with fewer records than the stored one names.
      if (rebuilt.complete() && rebuilt.chunks > 0 && rebuilt.chunks >= recheck.storedCount) {
        for (std::size_t at = 16; at + 48 <= rebuilt.idx.size(); at += 48) {
          Sha256Digest id{};
          std::copy_n(rebuilt.idx.begin() + static_cast<std::ptrdiff_t>(at), 32, id.begin());
          held.insert(hexOf(id));
        }
        if (backend.put(idxKey, rebuilt.idx)) {
          outcome.rebuilt = true;
          outcome.complete = true;
        } else {
          log.error("damaged_index: rebuilt index of " + packKey + " not stored");
        }
      } else if (rebuilt.complete() && rebuilt.chunks > 0) {
        log.error("damaged_index key=" + idxKey + ": the rebuild lists " + std::to_string(rebuilt.chunks) +
                  " chunks, the stored index names " + std::to_string(recheck.storedCount) + "; left as it is");
      }
      log.info("damaged_index key=" + idxKey + " rebuilt_chunks=" + std::to_string(rebuilt.chunks) +
               " unplaced_bytes=" + std::to_string(rebuilt.unplacedBytes) + " stored=" +
               (outcome.rebuilt ? "true" : "false"));
    } catch (const PackMissing& e) {
      outcome.packMissing = true;
      log.error("damaged_index key=" + idxKey + " not rebuilt: " + e.what());
    } catch (const std::exception& e) {
      log.error("damaged_index key=" + idxKey + " not rebuilt: " + e.what());
    }
    if (!outcome.rebuilt) anyLeft = true;
    review.indexes.push_back(outcome);
    heldPerIndex.push_back(std::move(held));
  }

  // Indexes in step with their packs that the run doubts: the pack decides.
  std::vector<std::string> suspects =
      suspectIndexes(backend, userId, setId, suspicions, referenced, indexed, walkKeys, log);
  std::erase_if(suspects, [&confirmed](const std::string& key) {
    return std::any_of(confirmed.begin(), confirmed.end(), [&key](const auto& c) { return c.first == key; });
  });
  for (const std::string& idxKey : suspects) {
    const std::string packKey = idxKey.substr(0, idxKey.size() - 4) + ".pack";
    std::optional<Bytes> stored;
    try {
      stored = backend.get(idxKey);
    } catch (const std::exception& e) {
      log.error("damaged_index key=" + idxKey + " not checked against its pack: " + e.what());
    }
    if (!stored) continue;
    IndexPackCheck check;
    for (const SecretBytes& key : walkKeys) {
      hints.dataKey = key.copy();
      check = checkIndexAgainstPack(backend, packKey, *stored, hints);
      if (check.verdict != IndexVerdict::unproven) break;
    }
    log.info("damaged_index key=" + idxKey + " checked against its pack: " + check.detail);
    if (check.verdict != IndexVerdict::damaged) continue;
    DamagedIndexOutcome outcome{.idxKey = idxKey, .chunks = check.proven.chunks};
    std::unordered_set<std::string> held;
    for (std::size_t at = kIdxHeaderSize; at + kIdxRecordSize <= check.proven.idx.size(); at += kIdxRecordSize) {
      Sha256Digest id{};
      std::copy_n(check.proven.idx.begin() + static_cast<std::ptrdiff_t>(at), 32, id.begin());
      held.insert(hexOf(id));
    }
    std::string whyNot;
    outcome.rebuilt = outcome.complete = storeProvenIndex(backend, idxKey, *stored, check, whyNot);
    // Left as it is when it was not stored: the pack is not damaged, and the
    // next run checks it again.
    if (!outcome.rebuilt) {
      log.error("damaged_index: rebuilt index of " + packKey + " not stored: " + whyNot);
      continue;
    }
    review.indexes.push_back(outcome);
    heldPerIndex.push_back(std::move(held));
  }
  if (review.indexes.empty()) return review;

  // What a point misses when an index stays damaged: chunks that no readable
  // index of any pack of the set lists (the run's own catalog leaves out
  // packs of other keys, which restores still read).
  ChunkResolver everyPack(std::shared_ptr<BackupBackend>(std::shared_ptr<void>(), &backend), setId, userId);
  if (anyLeft) loadWhole(everyPack, backend);
  const bool everyPackRead = anyLeft;
  // That read is a later read of each index left as it is: one it finds
  // whole (it parses, in step with its pack) was damaged only on the way,
  // and neither fails the run nor is reported.
  if (everyPackRead) {
    for (std::size_t i = review.indexes.size(); i-- > 0;) {
      const DamagedIndexOutcome& o = review.indexes[i];
      const std::string packKey = o.idxKey.substr(0, o.idxKey.size() - 4) + ".pack";
      const std::vector<std::string>& stillDamaged = everyPack.damagedIndexes();
      if (o.rebuilt || o.packMissing || everyPack.packChunkCount(packKey) == 0 || everyPack.indexMisfits(packKey) ||
          std::find(stillDamaged.begin(), stillDamaged.end(), o.idxKey) != stillDamaged.end()) {
        continue;
      }
      log.info("damaged_index key=" + o.idxKey + " not damaged: a later read finds it whole");
      review.indexes.erase(review.indexes.begin() + static_cast<std::ptrdiff_t>(i));
      heldPerIndex.erase(heldPerIndex.begin() + static_cast<std::ptrdiff_t>(i));
      ++review.readWholeAgain;
    }
    if (review.indexes.empty()) return review;
  }
  const auto missing = [&](const std::string& id) {
    return !indexed(id) && !(everyPackRead && everyPack.contains(id));
  };
  std::unordered_map<std::string, std::uint32_t> placeOfMissing;
  const auto placeOf = [&](const std::string& id) {
    auto [it, added] = placeOfMissing.try_emplace(id, static_cast<std::uint32_t>(review.missingIds.size()));
    if (added) review.missingIds.push_back(id);
    return it->second;
  };
  for (std::size_t i = 0; i < review.indexes.size(); ++i) {
    DamagedIndexOutcome& outcome = review.indexes[i];
    for (const auto& ids : manifests) {
      if (outcome.rebuilt) {
        if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return heldPerIndex[i].count(id) != 0; })) {
          ++outcome.pointsNeedingIt;
        }
        continue;
      }
      std::vector<std::uint32_t> misses;
      for (const std::string& id : ids) {
        if (missing(id)) misses.push_back(placeOf(id));
      }
      if (misses.empty()) continue;
      ++outcome.pointsNeedingIt;
      outcome.missingPerPoint.push_back(std::move(misses));
    }
  }
  log.error("damaged_index warning: " + review.warning());
  return review;
}

}  // namespace corvane
