#include "services/housekeeping/chunk_garbage_collector.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <iterator>
#include <thread>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "encryption/aes_gcm_stream.h"
#include "pack/pack_reader.h"
#include "services/catalog/compact_manifest_scan.h"
#include "services/catalog/damaged_chunks.h"
#include "services/housekeeping/damaged_index_repair.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/point_reading.h"
#include "services/catalog/idx_records.h"
#include "services/catalog/point_identity.h"
#include "services/catalog/manifest_chunk_refs.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/housekeeping/store_keys.h"
#include "services/housekeeping/sweep_lock.h"
#include "services/housekeeping/unreferenced_pack_proof.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/storage/listing_pages.h"

namespace corvane {

namespace {

constexpr const char* kComponent = "ChunkGarbageCollector: ";

std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "";
}

std::string failureText(const ObjectRead& read) {
  if (!read.detail.empty()) return read.detail;
  std::string text = describe(read.error);
  return text.empty() ? "read failed" : text;
}

ObjectRead readSafely(BackupBackend& backend, const std::string& key) {
  try {
    return backend.read(key);
  } catch (const std::exception& e) {
    return ObjectRead::failed(e.what(), std::current_exception());
  }
}

// Raises when the manifest read under `key` is another point's: its
// references are not this point's, and marking them could delete the packs
// only this point needs.
void requireThePoint(std::string_view key, const Json& manifest) {
  if (std::optional<std::string> why = notThePointNamed(key, manifest)) throw StateError(notThePointText(key, *why));
}

constexpr const char* kLockedText =
    "manifest body-encrypted but encryptor unavailable (service locked) — cannot enumerate chunk references";

// The references of one stored manifest read as `read`; raises when it
// cannot be read. `keyCheck` becomes the opening key's check value for a
// body-encrypted manifest.
// The chunk ids among a manifest's reference texts.
std::vector<Sha256Digest> chunkIdsOf(const std::unordered_set<std::string>& texts) {
  // Pack indexes list chunk ids only: a reference of any other form can
  // never keep a pack.
  std::vector<Sha256Digest> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) {
    if (std::optional<Sha256Digest> id = chunkIdDigest(text)) ids.push_back(*id);
  }
  return ids;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The reference texts of a plain manifest in the form the file backup
// writes, gathered as collectManifestChunkIds() gathers them (in the same
// order), its entries read on several threads; false for any other form.
// `proof` becomes what the whole read proved of the point (point_reading.h).
bool compactRefTexts(std::string_view key, std::string_view text, std::unordered_set<std::string>& texts,
                     std::string& proof) {
  const std::optional<CompactManifestText> split = splitCompactManifest(text);
  if (!split) return false;
  Json head;
  try {
    head = Json::parse(std::string(split->head) + "]}");
  } catch (const std::exception&) {
    return false;
  }
  if (!head.is_object()) return false;
  auto marker = head.find("manifest_body_encryption");
  if (marker != head.end() && !marker->is_null()) return false;
  requireThePoint(key, head);
  auto type = head.find("type");
  const bool fileList = type == head.end() || type->is_null() || (type->is_string() && *type == "file");
  struct EntryRefs {
    std::string hash;        // empty: none
    std::string storageKey;  // empty: none
  };
  std::function<std::optional<EntryRefs>(const CompactManifestEntry&)> refsOf =
      [](const CompactManifestEntry& e) -> std::optional<EntryRefs> {
    return EntryRefs{lowered(e.hash), e.storageKey.size() == 64 ? lowered(e.storageKey) : std::string()};
  };
  std::optional<std::vector<EntryRefs>> entries =
      readCompactEntries(split->entries, std::max(1u, std::thread::hardware_concurrency()), refsOf);
  if (!entries) return false;
  proof = pointProof(head);
  collectManifestChunkIds(head, texts);  // the head's own, "files" left empty
  if (fileList) {
    for (EntryRefs& refs : *entries) {
      if (!refs.hash.empty()) texts.insert(std::move(refs.hash));
      if (!refs.storageKey.empty()) texts.insert(std::move(refs.storageKey));
    }
  }
  return true;
}

// The references of a manifest as the file backup writes it, plain or with
// an encrypted body, read without building its document; nothing for any
// other form or for a body that does not open, which the document path then
// reads (and raises for) as before.
std::optional<std::vector<Sha256Digest>> compactManifestRefs(std::string_view manifestKey, const Bytes& bytes,
                                                             AesGcmEncryptor* encryptor, std::string& keyCheck,
                                                             std::string& proof) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::unordered_set<std::string> texts;
  if (const std::optional<CompactEnvelopeText> envelope = splitCompactEnvelope(text)) {
    if (!encryptor) return std::nullopt;
    try {
      const Json head = Json::parse(std::string(envelope->head) + "\"}");
      if (!head.is_object()) return std::nullopt;
      auto marker = head.find("manifest_body_encryption");
      if (marker == head.end() || !marker->is_string() || *marker != "v1") return std::nullopt;
      Bytes blob = decodeCompactBody(envelope->body, std::max(1u, std::thread::hardware_concurrency()));
      constexpr std::size_t kIv = AesGcmEncryptor::kIvSize;
      constexpr std::size_t kTag = AesGcmEncryptor::kTagSize;
      if (blob.size() < kIv + kTag) return std::nullopt;
      Bytes key = encryptor->keyBytes();
      const std::size_t length = blob.size() - kIv - kTag;
      try {
        AesGcmStreamDecryptor decryptor(key, ByteSpan(blob.data(), kIv));
        decryptor.update(ByteSpan(blob.data() + kIv, length), blob.data() + kIv);
        decryptor.finish(ByteSpan(blob.data() + kIv + length, kTag));
      } catch (const std::exception&) {
        secureZero(key);
        return std::nullopt;
      }
      const std::string check = manifestKeyCheck(key);
      secureZero(key);
      if (!compactRefTexts(manifestKey, std::string_view(reinterpret_cast<const char*>(blob.data()) + kIv, length), texts,
                           proof)) {
        return std::nullopt;
      }
      keyCheck = check;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return chunkIdsOf(texts);
  }
  if (!compactRefTexts(manifestKey, text, texts, proof)) return std::nullopt;
  keyCheck.clear();
  return chunkIdsOf(texts);
}

// The references of one stored manifest read as `read`; raises when it
// cannot be read. `keyCheck` becomes the opening key's check value for a
// body-encrypted manifest, `proof` what the whole read proved of the point.
std::vector<Sha256Digest> manifestRefs(std::string_view manifestKey, const ObjectRead& read, AesGcmEncryptor* encryptor,
                                       std::string& keyCheck, std::string& proof) {
  if (read.status == ObjectStatus::absent) throw StateError("backend.get returned null");
  if (read.status == ObjectStatus::failed) throw StateError("backend.get failed: " + failureText(read));
  if (std::optional<std::vector<Sha256Digest>> ids = compactManifestRefs(manifestKey, read.bytes, encryptor, keyCheck, proof)) {
    return std::move(*ids);
  }
  // The JSON parser rejects malformed UTF-8 inside strings, so this is the
  // strict decode as well.
  Json manifest = Json::parse(read.bytes.begin(), read.bytes.end());
  if (!manifest.is_object()) throw FormatError("manifest is not a JSON object");
  auto marker = manifest.find("manifest_body_encryption");
  keyCheck.clear();
  if (marker != manifest.end() && !marker->is_null()) {
    if (!encryptor) throw StateError(kLockedText);
    manifest = resolveManifestBody(manifest, encryptor);
    Bytes key = encryptor->keyBytes();
    keyCheck = manifestKeyCheck(key);
    secureZero(key);
  }
  requireThePoint(manifestKey, manifest);
  proof = pointProof(manifest);
  std::unordered_set<std::string> texts;
  collectManifestChunkIds(manifest, texts);
  return chunkIdsOf(texts);
}

struct DigestHash {
  std::size_t operator()(const Sha256Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // a digest is already uniformly spread
    return h;
  }
};

// Marks every chunk id the listed manifests reference, through the cache
// when there is one.
class Marker {
 public:
  Marker(BackupBackend& backend, AesGcmEncryptor* encryptor, AesGcmEncryptor* fallback, ManifestRefsCache* cache)
      : backend_(backend), encryptor_(encryptor), fallback_(encryptor ? fallback : nullptr), cache_(cache) {
    if (cache_) {
      keyCheck_ = keyCheckOf(encryptor_);
      fallbackKeyCheck_ = keyCheckOf(fallback_);
    }
  }

  // Raises when the manifest cannot be read.
  void mark(const std::string& key) {
    if (!cache_) {
      std::string keyCheck, proof;
      append(refsUnderEitherKey(key, readSafely(backend_, key), keyCheck, proof));
      return;
    }
    // The version is taken before the bytes are read: a manifest replaced
    // in between is recorded under its old version and read again next time.
    std::optional<std::string> version = backend_.objectVersion(key);
    std::optional<ObjectRead> read;
    if (!version) {
      read = readSafely(backend_, key);
      if (read->status == ObjectStatus::found) version = "sha256:" + toHex(sha256(read->bytes));
    }
    if (version) {
      if (std::optional<ManifestRefsCache::Hit> hit = cache_->find(key, *version)) {
        if (!hit->keyCheck.empty() && !encryptor_) throw StateError(kLockedText);
        // Opened with another key: read again below, as without the cache.
        if (hit->keyCheck.empty() || hit->keyCheck == keyCheck_ ||
            (!fallbackKeyCheck_.empty() && hit->keyCheck == fallbackKeyCheck_)) {
          cache_->mark(*hit, marks_);
          return;
        }
      }
    }
    if (!read) read = readSafely(backend_, key);
    // Read whole and parsed: what that proves of the point is kept beside
    // its references, so that retention need not read it again.
    std::string keyCheck, proof;
    std::vector<Sha256Digest> ids = refsUnderEitherKey(key, *read, keyCheck, proof);
    if (version) {
      cache_->mark(cache_->put(key, *version, keyCheck, std::move(ids), std::move(proof)), marks_);
    } else {
      append(std::move(ids));
    }
  }

  // The marked ids, sorted, each once.
  std::vector<Sha256Digest> referenced() && {
    std::vector<Sha256Digest> appended(unique_.begin(), unique_.end());
    unique_.clear();
    std::sort(appended.begin(), appended.end());
    if (!cache_) return appended;
    // Manifests read without a version were appended; the rest are marked,
    // and the cache gives those sorted and distinct.
    std::vector<Sha256Digest> marked = cache_->markedIds(marks_);
    if (appended.empty()) return marked;
    std::vector<Sha256Digest> all;
    all.reserve(marked.size() + appended.size());
    std::set_union(marked.begin(), marked.end(), appended.begin(), appended.end(), std::back_inserter(all));
    return all;
  }

 private:
  // Without the cache each manifest's ids are added as read; manifests of
  // consecutive runs share most of theirs, so they are kept once each.
  void append(std::vector<Sha256Digest> ids) { unique_.insert(ids.begin(), ids.end()); }

  static std::string keyCheckOf(AesGcmEncryptor* encryptor) {
    if (!encryptor) return {};
    try {
      Bytes key = encryptor->keyBytes();
      std::string check = manifestKeyCheck(key);
      secureZero(key);
      return check;
    } catch (const std::exception&) {
      return {};  // a disposed encryptor opens nothing: no cached body counts as opened
    }
  }

  // The manifest's references under the key, else under the other key of an
  // open rotation; the key's error when neither opens it.
  std::vector<Sha256Digest> refsUnderEitherKey(const std::string& key, const ObjectRead& read, std::string& keyCheck,
                                               std::string& proof) {
    try {
      return manifestRefs(key, read, encryptor_, keyCheck, proof);
    } catch (const std::exception&) {
      if (!fallback_ || read.status != ObjectStatus::found) throw;
      std::exception_ptr first = std::current_exception();
      try {
        return manifestRefs(key, read, fallback_, keyCheck, proof);
      } catch (const std::exception&) {
        std::rethrow_exception(first);
      }
    }
  }

  BackupBackend& backend_;
  AesGcmEncryptor* encryptor_;
  AesGcmEncryptor* fallback_;
  ManifestRefsCache* cache_;
  std::string keyCheck_;
  std::string fallbackKeyCheck_;
  ManifestRefsCache::Marks marks_;
  std::unordered_set<Sha256Digest, DigestHash> unique_;
};

// The cache of this set and destination; empty when it cannot be read.
ManifestRefsCache loadCache(const std::filesystem::path& file) {
  bool damaged = false;
  ManifestRefsCache cache = ManifestRefsCache::load(file, &damaged);
  if (damaged) logHousekeeping(std::string(kComponent) + "references cache " + file.string() + " unusable; rebuilding it");
  return cache;
}

void saveCache(const ManifestRefsCache& cache, const std::filesystem::path& file) {
  if (!cache.changed()) return;
  try {
    cache.save(file);
  } catch (const std::exception& e) {
    logHousekeeping(std::string(kComponent) + "references cache not saved: " + e.what());
  }
}

// A pack whose index lists no referenced chunk, past its grace period: it
// goes once the mark is known to be whole (every referenced chunk listed
// by some index), or once its own bytes prove its index.
struct Unreferenced {
  std::string packKey;
  std::string idxKey;
  const std::vector<std::string>* markers;
  std::int64_t chunks;
};

// A pack kept for a referenced chunk whose index is in doubt: it lists
// chunks no restore point names (a chunk id changed in the index reads as
// one), or one chunk id twice (an id copied onto another record).
struct Doubtful {
  std::string packKey;
  std::string idxKey;
  std::int64_t unnamed = 0;
  bool repeatsAnId = false;
};

struct Sweep {
  explicit Sweep(SweepLock& lock, std::size_t references) : lock(lock), listed(references, false) {}

  SweepLock& lock;
  GcResult result;
  std::int64_t retainedPacks = 0;
  std::vector<std::string> failedKeys;
  bool stopped = false;
  // Per referenced chunk (in the order of the references): some index lists it.
  std::vector<bool> listed;
  std::vector<Unreferenced> unreferenced;
  std::vector<Doubtful> doubtful;
  // Packs past their grace period whose index is not there (not listed, and
  // read twice as absent): decided once every index has been read.
  std::vector<Unreferenced> withoutIndex;

  void keepUnreadable() {
    ++result.unreadable;
    ++retainedPacks;
    ++result.packsRetainedChunks;
  }
  // Before a write of the sweep other than a delete (an index rebuilt):
  // false once the lock is lost, which stops the sweep.
  bool mayGoOn() {
    stopped = stopped || !lock.confirmBeforeDelete();
    return !stopped;
  }
  // An index rebuilt from its pack: in the result, and a warning "The index
  // <key> <why>. It was rebuilt from its pack (<n> chunks)<then>."
  void noteRebuiltIndex(const std::string& idxKey, const std::string& why, std::int64_t chunks,
                        const std::string& then) {
    result.rebuiltIndexes.push_back(idxKey);
    result.warnings.push_back("The index " + idxKey + " " + why + ". It was rebuilt from its pack (" +
                              std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks") + ")" + then + ".");
  }
};

bool deleteKey(BackupBackend& backend, const std::string& key, Sweep& sweep) {
  bool ok = false;
  try {
    ok = backend.remove(key);
  } catch (const std::exception& e) {
    logHousekeeping(std::string(kComponent) + "delete(" + key + ") threw: " + e.what());
  }
  if (ok) {
    sweep.result.deletedKeys.push_back(key);
  } else {
    sweep.failedKeys.push_back(key);
  }
  return ok;
}

// Key markers ("<stem>.key-<tag>") say which key a pack's bodies use; they
// go with their pack. A marker that stays behind is harmless (catalogs only
// trust markers of listed packs), so its failure is only logged.
void deleteMarkers(BackupBackend& backend, const std::vector<std::string>& markers) {
  for (const auto& marker : markers) {
    bool ok = false;
    try {
      ok = backend.remove(marker);
    } catch (const std::exception& e) {
      logHousekeeping(std::string(kComponent) + "delete(" + marker + ") threw: " + e.what());
      continue;
    }
    if (!ok) logHousekeeping(std::string(kComponent) + "delete(" + marker + ") failed");
  }
}

void deletePack(BackupBackend& backend, const std::string& packKey, const std::string& idxKey,
                const std::vector<std::string>& markers, Sweep& sweep) {
  if (!sweep.lock.confirmBeforeDelete()) {
    sweep.stopped = true;
    return;
  }
  if (deleteKey(backend, idxKey, sweep) && deleteKey(backend, packKey, sweep)) deleteMarkers(backend, markers);
}

// The key markers and damaged-chunk records among the listed keys, by the
// stem of their pack: both go with it.
std::unordered_map<std::string, std::vector<std::string>> markersByStem(const std::vector<std::string>& keys) {
  std::unordered_map<std::string, std::vector<std::string>> markers;
  for (const auto& key : keys) {
    std::size_t slash = key.rfind('/');
    std::size_t at = key.find(".key-", slash == std::string::npos ? 0 : slash);
    if (at == std::string::npos) at = key.find(kDamagedMarker, slash == std::string::npos ? 0 : slash);
    if (at != std::string::npos) markers[key.substr(0, at)].push_back(key);
  }
  return markers;
}

// The listing under `prefix`, or nullopt with the failure logged and set as
// the result's error ("list <what> failed for <prefix>: <detail>").
std::optional<KeyListing> listForSweep(BackupBackend& backend, const std::string& prefix, const char* what,
                                       GcResult& result) {
  KeyListing listing = backend.listGuarded(prefix);
  // Only keys of this set's own folder are ever marked or deleted: a key
  // outside it means the answer is another listing's (another set's packs
  // would go as this set's garbage), and nothing is swept.
  if (listing.complete) {
    if (std::optional<std::string> foreign = keyOutsidePrefixText(listing.keys, prefix, backend.name())) {
      listing.complete = false;
      listing.detail = std::move(*foreign);
    }
  }
  if (!listing.complete) {
    std::string detail = listing.detail.empty() ? describe(listing.error) : listing.detail;
    logHousekeeping(std::string(kComponent) + "list " + what + " failed for " + prefix + ": " + detail);
    result.error = "list " + std::string(what) + " failed for " + prefix + ": " + detail;
    return std::nullopt;
  }
  return std::optional<KeyListing>(std::move(listing));
}

// Mark: the chunk ids every manifest of the set references, sorted; the refs
// cache (when the options name its folder) keeps the manifests' lists
// between sweeps. nullopt when the sweep must end here with `result` as it
// is: no manifest at all, or one that could not be read (then nothing is
// swept, since its chunks are unknown).
std::optional<std::vector<Sha256Digest>> markReferenced(BackupBackend& backend, const KeyListing& manifests,
                                                        const std::string& setId, const std::string& userId,
                                                        const GcOptions& options, GcResult& result) {
  std::optional<std::filesystem::path> cacheFile;
  std::optional<ManifestRefsCache> cache;
  if (options.refsCacheFolder) {
    cacheFile = ManifestRefsCache::fileFor(*options.refsCacheFolder, backend.identity(), userId, setId);
    cache = loadCache(*cacheFile);
  }
  Marker marker(backend, options.encryptor, options.fallback, cache ? &*cache : nullptr);
  std::unordered_set<std::string> manifestKeys;
  std::int64_t manifestCount = 0;
  std::int64_t unreadableManifests = 0;
  for (const auto& key : manifests.keys) {
    if (!isManifestKey(key)) continue;
    ++manifestCount;
    manifestKeys.insert(key);
    try {
      marker.mark(key);
    } catch (const std::exception& e) {
      logHousekeeping(std::string(kComponent) + "unreadable manifest " + key + ": " + e.what());
      ++unreadableManifests;
    }
  }
  if (cache) {
    cache->retainOnly(manifestKeys);
    saveCache(*cache, *cacheFile);
  }
  if (manifestCount == 0) return std::nullopt;
  if (unreadableManifests > 0) {
    result.unreadable = unreadableManifests;
    result.error = "sweep skipped: " + std::to_string(unreadableManifests) + " unreadable manifest(s)";
    return std::nullopt;
  }
  return std::move(marker).referenced();
}

// What the sweep of every pack shares: the references, the clock and grace
// period, the markers of each pack's stem.
struct PackSweepContext {
  BackupBackend& backend;
  const std::vector<Sha256Digest>& references;
  const std::unordered_map<std::string, std::vector<std::string>>& markers;
  // Every key the listing of the set's packs named.
  const std::unordered_set<std::string>& listed;
  std::int64_t nowMs;
  std::int64_t graceMs;
  // Run starts of backups whose lock a dead holder left (SweepLock::Taken).
  const std::vector<std::int64_t>& deadBackupRuns;

  // True when the pack's number is one a dead run gave its pack: its start,
  // or a number it moved on to when a name was taken.
  bool ofDeadRun(std::int64_t packNumber) const {
    return std::any_of(deadBackupRuns.begin(), deadBackupRuns.end(),
                       [&](std::int64_t run) { return packNumber >= run && packNumber < run + kRunNumberSpan; });
  }
  static constexpr std::int64_t kRunNumberSpan = 1000;
};

// Sweep of one pack: kept while an index record is referenced, while it is
// younger than the grace period, or while its index cannot be read or
// parsed; deleted (index first, then pack, then its markers) otherwise. A
// missing index deletes the pack only on a second, agreeing answer. A pack
// without an index whose run is known dead (its lock was left by a holder
// that is gone) goes whatever its age: that run will never index it.
void sweepPack(const PackSweepContext& context, const std::string& packKey, Sweep& sweep) {
  static const std::vector<std::string> noMarkers;
  BackupBackend& backend = context.backend;
  const std::string stem = packKey.substr(0, packKey.size() - 5);
  const std::string idxKey = stem + ".idx";
  auto markerIt = context.markers.find(stem);
  const auto& packMarkers = markerIt == context.markers.end() ? noMarkers : markerIt->second;
  auto runStart = runStartOfKey(packKey, ".pack");
  const bool protectedByAge = !runStart || context.nowMs - *runStart < context.graceMs;
  const bool leftByDeadRun = runStart && context.ofDeadRun(*runStart);

  ObjectRead idx = readSafely(backend, idxKey);
  if (idx.status == ObjectStatus::absent && (!protectedByAge || leftByDeadRun)) {
    // Delete for a missing index only on a second, agreeing answer.
    idx = readSafely(backend, idxKey);
  }
  if (idx.status == ObjectStatus::failed) {
    logHousekeeping(std::string(kComponent) + "index " + idxKey + " unreadable, keeping its pack: " +
                    failureText(idx));
    sweep.keepUnreadable();
    if (protectedByAge) ++sweep.result.packsInGracePeriod;
    return;
  }
  if (idx.status == ObjectStatus::absent && context.listed.count(idxKey) != 0) {
    // The listing names it: an answer of "absent" (a server that answers
    // 404 while it heals or rebalances) is a read that failed, no proof.
    logHousekeeping(std::string(kComponent) + "index " + idxKey +
                    " is listed but read as absent, keeping its pack: the read is taken as failed");
    sweep.keepUnreadable();
    if (protectedByAge) ++sweep.result.packsInGracePeriod;
    return;
  }
  if (idx.status == ObjectStatus::absent) {
    if (protectedByAge && !leftByDeadRun) {
      ++sweep.retainedPacks;
      ++sweep.result.packsRetainedChunks;
      ++sweep.result.packsInGracePeriod;
    } else {
      // Lost, or never written (a run killed between its pack and its
      // index): whether a listed point needs it is known once every
      // other index has been read (sweepPacksWithoutIndex).
      sweep.withoutIndex.push_back({packKey, idxKey, &packMarkers, 0});
    }
    return;
  }
  // The records are read as raw ids, without a text id and a map entry
  // per record: the index of a large first run lists every file.
  std::int64_t chunkCount = 0;
  bool referenced = false;
  std::int64_t unnamed = 0;
  std::vector<Sha256Digest> ids;
  try {
    visitIdxRecords(idx.bytes, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation&) {
      ++chunkCount;
      ids.push_back(id);
      const auto at = std::lower_bound(context.references.begin(), context.references.end(), id);
      if (at != context.references.end() && *at == id) {
        referenced = true;
        sweep.listed[static_cast<std::size_t>(at - context.references.begin())] = true;
      } else {
        ++unnamed;
      }
    });
  } catch (const std::exception& e) {
    // Said in the words of the full index parser, which checks the same.
    std::string why = e.what();
    try {
      PackIndex::parse(idx.bytes);
    } catch (const std::exception& exact) {
      why = exact.what();
    }
    logHousekeeping(std::string(kComponent) + "index " + idxKey + " does not parse, keeping its pack: " + why);
    sweep.keepUnreadable();
    if (protectedByAge) ++sweep.result.packsInGracePeriod;
    return;
  }
  sweep.result.totalChunks += chunkCount;
  std::sort(ids.begin(), ids.end());
  const bool repeatsAnId = std::adjacent_find(ids.begin(), ids.end()) != ids.end();
  if (referenced && (unnamed > 0 || repeatsAnId)) sweep.doubtful.push_back({packKey, idxKey, unnamed, repeatsAnId});
  if (referenced || protectedByAge) {
    ++sweep.retainedPacks;
    sweep.result.packsRetainedChunks += chunkCount;
    if (!referenced) ++sweep.result.packsInGracePeriod;
  } else {
    sweep.unreferenced.push_back({packKey, idxKey, &packMarkers, chunkCount});
  }
}

// What proving unreferenced packs against their own bytes came to.
struct HiddenContentSweep {
  std::int64_t checked = 0;
  std::int64_t reindexedKept = 0;  // an index rebuilt from the pack lists a referenced chunk
  std::int64_t unprovenKept = 0;   // the pack's bytes proved nothing either way
};

// A pack its index calls garbage while some referenced chunk is listed by
// no index: its own bytes decide (unreferenced_pack_proof.h).
void proveThenSweep(const PackSweepContext& context, const Unreferenced& pack, const GcOptions& options,
                    Sweep& sweep, HiddenContentSweep& tally) {
  ++tally.checked;
  const UnreferencedPackProof proof =
      proveUnreferencedPack(context.backend, pack.packKey, pack.idxKey, context.references, options.encryptor,
                            [&] { return sweep.mayGoOn(); });
  switch (proof.fate) {
    case UnreferencedPackFate::garbage:
      deletePack(context.backend, pack.packKey, pack.idxKey, *pack.markers, sweep);
      return;
    case UnreferencedPackFate::keptUnproven:
      logHousekeeping(std::string(kComponent) + "pack " + pack.packKey +
                      " kept: its index lists no referenced chunk, but some referenced chunk is listed by no index "
                      "and the pack's bytes do not prove its index (" + proof.detail + ")");
      ++tally.unprovenKept;
      ++sweep.retainedPacks;
      sweep.result.packsRetainedChunks += pack.chunks;
      return;
    case UnreferencedPackFate::keptReindexed:
      logHousekeeping(std::string(kComponent) + "index " + pack.idxKey + " was damaged (" + proof.detail +
                      "), and the pack is kept: restore points need it");
      ++tally.reindexedKept;
      ++sweep.retainedPacks;
      sweep.result.packsRetainedChunks += proof.chunks;
      sweep.noteRebuiltIndex(pack.idxKey, "was damaged: it did not list content that restore points need",
                             proof.chunks, ", and the pack was kept");
      return;
  }
}

// What an index just rebuilt lists is no longer hidden: its referenced
// chunks are marked listed. Returns the hidden count that is left.
std::int64_t markListedByRebuiltIndex(const PackSweepContext& context, const std::string& idxKey, Sweep& sweep,
                                      std::int64_t hidden) {
  try {
    const std::optional<Bytes> rebuilt = context.backend.get(idxKey);
    if (!rebuilt) return hidden;
    visitIdxRecords(*rebuilt, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation&) {
      const auto at = std::lower_bound(context.references.begin(), context.references.end(), id);
      if (at == context.references.end() || *at != id) return;
      std::vector<bool>::reference seen = sweep.listed[static_cast<std::size_t>(at - context.references.begin())];
      if (!seen) {
        seen = true;
        --hidden;
      }
    });
  } catch (const std::exception& e) {
    logHousekeeping(std::string(kComponent) + "the rebuilt index " + idxKey + " was not read again: " + e.what());
  }
  return hidden;
}

// While some referenced chunk is listed by no index: the kept packs whose
// index is in doubt, those repeating an id first, then those with the
// fewest chunks no point names, a few per sweep (each check reads its
// pack), are checked against their own bytes, and an index they prove
// damaged is rebuilt: the content only older restore points need is
// listed again, whichever point needs it.
void rebuildDoubtfulIndexes(const PackSweepContext& context, const GcOptions& options, Sweep& sweep,
                            std::int64_t hidden) {
  constexpr std::size_t kChecksPerSweep = 4;
  std::stable_sort(sweep.doubtful.begin(), sweep.doubtful.end(), [](const Doubtful& a, const Doubtful& b) {
    if (a.repeatsAnId != b.repeatsAnId) return a.repeatsAnId;
    return a.unnamed < b.unnamed;
  });
  std::size_t checked = 0;
  for (const Doubtful& pack : sweep.doubtful) {
    if (sweep.stopped || checked == kChecksPerSweep || hidden == 0) break;
    ++checked;
    const UnreferencedPackProof proof =
        proveUnreferencedPack(context.backend, pack.packKey, pack.idxKey, context.references, options.encryptor,
                            [&] { return sweep.mayGoOn(); });
    if (!proof.rebuilt) {
      logHousekeeping(std::string(kComponent) + "index " + pack.idxKey + " checked against its pack, kept as it is: " +
                      proof.detail);
      continue;
    }
    logHousekeeping(std::string(kComponent) + "index " + pack.idxKey + " was damaged (" + proof.detail + ")");
    sweep.noteRebuiltIndex(pack.idxKey, "was damaged: it did not list content that restore points need",
                           proof.chunks, "");
    hidden = markListedByRebuiltIndex(context, pack.idxKey, sweep, hidden);
  }
}

// The packs without an index: garbage when every referenced chunk is
// listed by some index (no listed point can need what only they might
// hold), as a pack whose run was killed before its index is. Otherwise
// their own bytes decide (provePackWithoutIndex): one holding content a
// point names gets its index back and is kept, one whose bytes prove
// nothing is kept. Runs before the unreferenced packs are swept, so what a
// rebuilt index lists is no longer hidden.
void sweepPacksWithoutIndex(const PackSweepContext& context, const std::vector<std::string>& packKeys,
                            const GcOptions& options, const std::string& setId, const std::string& userId,
                            Sweep& sweep) {
  if (sweep.withoutIndex.empty()) return;
  std::int64_t hidden = hiddenChunks(context.references, sweep.listed, packKeys);
  std::optional<PackRebuildHints> hints;
  for (const Unreferenced& pack : sweep.withoutIndex) {
    if (sweep.stopped) break;
    if (hidden == 0) {
      logHousekeeping(std::string(kComponent) + "pack " + pack.packKey +
                      " has no index, and every chunk the restore points name is listed by another: removing it");
      deletePack(context.backend, pack.packKey, pack.idxKey, *pack.markers, sweep);
      continue;
    }
    if (!hints) {
      hints = packWalkHints(context.backend, userId, setId, options.encryptor, options.fallback,
                            [](const std::string& what) { logHousekeeping(std::string(kComponent) + what); });
    }
    std::vector<Bytes> keys;
    if (options.encryptor) keys.push_back(options.encryptor->keyBytes());
    if (options.encryptor && options.fallback) keys.push_back(options.fallback->keyBytes());
    keys.emplace_back();  // plain bodies
    const UnreferencedPackProof proof =
        provePackWithoutIndex(context.backend, pack.packKey, pack.idxKey, *hints, context.references, keys,
                              [&] { return sweep.mayGoOn(); });
    for (Bytes& key : keys) secureZero(key);
    switch (proof.fate) {
      case UnreferencedPackFate::garbage:
        logHousekeeping(std::string(kComponent) + "pack " + pack.packKey + " has no index: " + proof.detail +
                        "; removing it");
        deletePack(context.backend, pack.packKey, pack.idxKey, *pack.markers, sweep);
        break;
      case UnreferencedPackFate::keptUnproven:
        logHousekeeping(std::string(kComponent) + "pack " + pack.packKey +
                        " has no index, and some referenced chunk is listed by no index; kept: " + proof.detail);
        ++sweep.retainedPacks;
        ++sweep.result.packsRetainedChunks;
        ++sweep.result.packsKeptForHiddenContent;
        break;
      case UnreferencedPackFate::keptReindexed: {
        logHousekeeping(std::string(kComponent) + "index " + pack.idxKey + " was missing, and its pack holds content "
                        "restore points need: " + proof.detail);
        ++sweep.retainedPacks;
        sweep.result.packsRetainedChunks += proof.chunks;
        ++sweep.result.packsKeptForHiddenContent;
        sweep.noteRebuiltIndex(pack.idxKey, "was missing while its pack holds content that restore points need",
                               proof.chunks, ", and the pack was kept");
        hidden = markListedByRebuiltIndex(context, pack.idxKey, sweep, hidden);
        break;
      }
    }
  }
}

// The packs whose index lists no referenced chunk, deleted; while some
// referenced chunk is listed by no index, each is first proven by its bytes.
void sweepUnreferenced(const PackSweepContext& context, const std::vector<std::string>& packKeys,
                       const GcOptions& options, Sweep& sweep) {
  std::int64_t hidden = sweep.unreferenced.empty() && sweep.doubtful.empty()
                            ? 0
                            : hiddenChunks(context.references, sweep.listed, packKeys);
  if (hidden > 0 && !sweep.doubtful.empty()) {
    rebuildDoubtfulIndexes(context, options, sweep, hidden);
    hidden = hiddenChunks(context.references, sweep.listed, packKeys);
  }
  HiddenContentSweep tally;
  for (const Unreferenced& pack : sweep.unreferenced) {
    if (sweep.stopped) break;
    if (hidden == 0) {
      deletePack(context.backend, pack.packKey, pack.idxKey, *pack.markers, sweep);
    } else {
      proveThenSweep(context, pack, options, sweep, tally);
    }
  }
  if (hidden == 0) return;
  sweep.result.packsKeptForHiddenContent = tally.reindexedKept + tally.unprovenKept;
  logHousekeeping(std::string(kComponent) + std::to_string(hidden) +
                  " referenced chunk(s) listed by no index: " + std::to_string(tally.checked) +
                  " unreferenced pack(s) checked against their bytes before deleting; " +
                  std::to_string(tally.reindexedKept) + " kept with a rebuilt index, " +
                  std::to_string(tally.unprovenKept) + " kept unproven");
}

// The sweep's result: the deleted packs counted, failed deletes logged and
// reported, and a stop (the lock lapsed) named first in the error.
GcResult sweepResult(Sweep& sweep, std::int64_t packCount) {
  GcResult out = std::move(sweep.result);
  out.packsDeleted = static_cast<std::int64_t>(out.deletedKeys.size()) / 2;
  if (!sweep.failedKeys.empty()) {
    std::string line = std::string(kComponent) + "gc swept " + std::to_string(packCount) + " packs (" +
                       std::to_string(out.totalChunks) + " chunks): retained=" + std::to_string(sweep.retainedPacks) +
                       ", deleted=" + std::to_string(out.packsDeleted) + ", " +
                       std::to_string(sweep.failedKeys.size()) + " delete failures";
    if (out.unreadable > 0) line += ", " + std::to_string(out.unreadable) + " unreadable idx";
    logHousekeeping(line);
    out.error = std::to_string(sweep.failedKeys.size()) + " pack delete(s) failed";
  }
  if (sweep.stopped) {
    out.error = sweep.lock.stopReason() + (out.error ? "; " + *out.error : std::string());
  }
  return out;
}

}  // namespace

std::string GcResult::toString() const {
  return "GcResult(packs_retained_chunks=" + std::to_string(packsRetainedChunks) +
         ", packs_deleted=" + std::to_string(packsDeleted) + ", total_chunks=" + std::to_string(totalChunks) +
         ", unreadable=" + std::to_string(unreadable) + ", error=" + (error ? *error : std::string("null")) + ")";
}

GcResult ChunkGarbageCollector::sweep(BackupBackend& backend, const std::string& setId, const std::string& userId,
                                      const GcOptions& options) {
  GcResult result;
  SweepLock::Taken taken = SweepLock::take(backend, userId, setId, options.lock);
  if (!taken.lock) {
    result.error = taken.skipReason;
    result.skippedForBackup = taken.backupRunning;
    return result;
  }
  const std::optional<KeyListing> manifests = listForSweep(backend, manifestsPrefix(userId, setId), "manifests", result);
  if (!manifests) return result;
  if (options.expectedPoints) {
    const std::vector<std::string> missing = recordedPointsNotListed(manifests->keys, *options.expectedPoints);
    if (!missing.empty()) {
      result.error = "sweep skipped: " + notListedText(manifestsPrefix(userId, setId), options.expectedPoints->size(),
                                                       missing);
      logHousekeeping(std::string(kComponent) + *result.error);
      return result;
    }
  }
  const std::optional<std::vector<Sha256Digest>> references =
      markReferenced(backend, *manifests, setId, userId, options, result);
  if (!references) return result;

  const std::optional<KeyListing> packs = listForSweep(backend, packsPrefix(userId, setId), "packs", result);
  if (!packs) return result;
  const auto markers = markersByStem(packs->keys);
  const std::unordered_set<std::string> listed(packs->keys.begin(), packs->keys.end());
  const PackSweepContext context{.backend = backend,
                                 .references = *references,
                                 .markers = markers,
                                 .listed = listed,
                                 .nowMs = epochMillis(options.now.value_or(std::chrono::system_clock::now())),
                                 .graceMs = options.gracePeriod.count(),
                                 .deadBackupRuns = taken.deadBackupRuns};
  Sweep sweep(*taken.lock, references->size());
  std::int64_t packCount = 0;
  for (const auto& packKey : packs->keys) {
    if (sweep.stopped) break;
    if (!endsWith(packKey, ".pack")) continue;
    ++packCount;
    sweepPack(context, packKey, sweep);
  }
  if (!sweep.stopped) sweepPacksWithoutIndex(context, packs->keys, options, setId, userId, sweep);
  if (!sweep.stopped) sweepUnreferenced(context, packs->keys, options, sweep);
  return sweepResult(sweep, packCount);
}

}  // namespace corvane
