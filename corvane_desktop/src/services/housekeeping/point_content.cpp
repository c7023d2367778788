/*
 * Judges whether a restore point's chunks are all present by looking up each id its manifest names
 * in a catalog built from the set's pack indexes. The catalog is loaded on the first judgement and
 * shared by later ones, together with a text that says why absence cannot be proved. That text
 * decides between lacking and unknown when chunks are missing. A separate function words the
 * lacking points as a warning.
 */
#include "services/housekeeping/point_content.h"

#include <exception>

#include "common/errors.h"

#include "services/catalog/manifest_chunk_refs.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/restore_decrypt_guard.h"

namespace corvane {

namespace {

std::string count(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The chunk ids a stored manifest references, read whole and opened.
std::vector<Sha256Digest> referencesOf(BackupBackend& backend, const std::string& key, AesGcmEncryptor* encryptor,
                                       AesGcmEncryptor* previous) {
  const std::optional<Bytes> bytes = backend.get(key);
  if (!bytes) throw StateError("the manifest is not there");
  const Json manifest = openManifestBody(Json::parse(bytes->begin(), bytes->end()), encryptor, previous);
  std::vector<Sha256Digest> ids;
  for (const std::string& text : manifestChunkIds(manifest)) {
    if (std::optional<Sha256Digest> id = chunkIdDigest(text)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

// The catalog gets a shared pointer that owns nothing: built on an empty owner, it only points at
// the backend and never deletes it. The backend and both encryptors must therefore outlive this
// object. A previous key is dropped when no current one is given.
PointContent::PointContent(BackupBackend& backend, const std::string& userId, const std::string& setId,
                           AesGcmEncryptor* encryptor, AesGcmEncryptor* previous)
    : backend_(backend),
      encryptor_(encryptor),
      previous_(encryptor ? previous : nullptr),
      catalog_(std::shared_ptr<BackupBackend>(std::shared_ptr<void>(), &backend), setId, userId) {}

void PointContent::loadStore() {
  if (loaded_) return;
  loaded_ = true;
  catalog_.loadCatalogOfPresentPacks();
  // Only the first reason that applies is kept. A failed listing comes first because it alone
  // stops the judging; the other two leave a catalog that can still prove chunks present.
  if (catalog_.listingFailure()) {
    doubt_ = "the set's packs could not be listed (" + *catalog_.listingFailure() + ")";
  } else if (!catalog_.skippedIndexes().empty()) {
    doubt_ = count(static_cast<std::int64_t>(catalog_.skippedIndexes().size()), "index", "indexes") +
             " of the set could not be read (" + catalog_.skippedIndexes().front() + ")";
  } else if (!catalog_.packsWithoutIndex().empty()) {
    const std::vector<std::string>& packs = catalog_.packsWithoutIndex();
    doubt_ = count(static_cast<std::int64_t>(packs.size()), "pack", "packs") +
             (packs.size() == 1 ? " of the set has" : " of the set have") + " no index (" + packs.front() + ")";
  }
}

PointContentVerdict PointContent::judge(const std::string& manifestKey,
                                        const std::optional<std::vector<Sha256Digest>>& references) {
  PointContentVerdict out;
  loadStore();
  if (catalog_.listingFailure()) {
    out.why = doubt_;
    return out;
  }
  std::vector<Sha256Digest> ids;
  if (references) {
    ids = *references;
  } else {
    try {
      ids = referencesOf(backend_, manifestKey, encryptor_, previous_);
    } catch (const std::exception& e) {
      out.why = std::string("its references could not be read: ") + e.what();
      return out;
    }
  }
  // Each failed lookup adds one, so an absent id that stands twice in the list counts twice. An
  // empty list gives zero and the point is held.
  for (const Sha256Digest& id : ids) out.missingChunks += !catalog_.contains(id);
  // Comes before the look at the doubt on purpose: an unread index can hide chunks but cannot undo
  // the ones found, so a full match is held even then.
  if (out.missingChunks == 0) {
    out.kind = PointContentVerdict::Kind::held;
    return out;
  }
  const std::string missing = count(out.missingChunks, "chunk", "chunks") + " of its data " +
                              (out.missingChunks == 1 ? "is" : "are") + " in no pack there";
  // The kind stays unknown here though the count is set. With 3 chunks missing and one pack
  // without an index, the reason reads "3 chunks of its data are in no pack there, but 1 pack of
  // the set has no index", followed by that pack's name.
  if (!doubt_.empty()) {
    out.why = missing + ", but " + doubt_;
    return out;
  }
  out.kind = PointContentVerdict::Kind::lacking;
  out.why = missing;
  return out;
}

std::string lackingContentWarning(const std::vector<LackingPoint>& lacking, const std::string& label,
                                  std::int64_t retain) {
  std::string text;
  for (const LackingPoint& point : lacking) {
    // A key that yields no run number is named by its full text instead.
    const std::optional<std::int64_t> run = runStartOfKey(point.manifestKey, ".json");
    if (!text.empty()) text += " ";
    text += "The restore point " + (run ? std::to_string(*run) : point.manifestKey) + " on " + label +
            " no longer restores whole: " + count(point.missingChunks, "chunk", "chunks") + " of its data " +
            (point.missingChunks == 1 ? "is" : "are") + " in no pack there. It is kept, not counted among the " +
            std::to_string(retain) + " restore points retention keeps.";
  }
  return text;
}

}  // namespace corvane
