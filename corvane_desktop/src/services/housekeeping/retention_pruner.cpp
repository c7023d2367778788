#include "services/housekeeping/retention_pruner.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "hashing/content_hasher.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/catalog/restore_point_order.h"
#include "services/catalog/run_completeness.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/point_content.h"
#include "services/housekeeping/point_reading.h"
#include "services/housekeeping/store_keys.h"

namespace corvane {

namespace {

std::string errorText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "";
}

// The marker of a point that is gone: a marker left behind (its delete
// failed) only takes a few bytes and marks nothing.
void removeMarker(BackupBackend& backend, const std::set<std::string>& markers, const std::string& marker) {
  if (!markers.contains(marker)) return;
  try {
    if (!backend.remove(marker)) logHousekeeping("RetentionPruner: could not delete the marker " + marker);
  } catch (const std::exception& e) {
    logHousekeeping("RetentionPruner: delete(" + marker + ") threw: " + e.what());
  }
}

// Whether the manifest `key` is under an earlier key of this machine's,
// told from its first bytes (the key names stand before the body). A read
// that fails tells nothing: the point is then pruned as any other.
bool underEarlierKeyOnStore(BackupBackend& backend, const std::string& key, const HeldKeyNames& held) {
  constexpr std::int64_t kHeadBytes = 64 * 1024;
  try {
    // One ranged read of the head on every destination, never the manifest whole.
    ObjectRead read = backend.readStart(key, kHeadBytes).read;
    if (read.status != ObjectStatus::found) {
      if (read.status == ObjectStatus::failed) {
        logHousekeeping("RetentionPruner: could not read " + key + " to tell its key: " + read.detail);
      }
      return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
    return underEarlierKey(manifestKeyNamesOf(text), held);
  } catch (const std::exception& e) {
    logHousekeeping("RetentionPruner: could not read " + key + " to tell its key: " + e.what());
    return false;
  }
}

// The proofs of whole reads kept in this machine's references cache of the
// set on this destination (manifest_refs_cache.h). A cache that cannot be
// read is an empty one; one that cannot be saved is logged and loses only
// the proofs of this run.
class ProofCache {
 public:
  ProofCache(const std::filesystem::path& folder, BackupBackend& backend, const std::string& userId,
             const std::string& setId, AesGcmEncryptor* encryptor, AesGcmEncryptor* previous)
      : backend_(backend), file_(ManifestRefsCache::fileFor(folder, backend.identity(), userId, setId)) {
    bool damaged = false;
    cache_ = ManifestRefsCache::load(file_, &damaged);
    if (damaged) logHousekeeping("RetentionPruner: references cache " + file_.string() + " unusable; reading points whole");
    for (AesGcmEncryptor* key : {encryptor, previous}) {
      if (!key) continue;
      try {
        Bytes bytes = key->keyBytes();
        checks_.push_back(manifestKeyCheck(bytes));
        secureZero(bytes);
      } catch (const std::exception&) {
        // A disposed key opens nothing: no proof under it is trusted.
      }
    }
  }

  struct Lookup {
    std::optional<std::string> version;  // the manifest's as it stands now
    std::optional<ObjectRead> read;      // read to tell its version (no cheap one)
    std::optional<Json> proof;           // what a whole read at that version proved
    std::optional<std::vector<Sha256Digest>> references;  // its chunk ids, recorded at that version
  };
  // The version is taken before any bytes are read: a manifest replaced in
  // between is recorded under its old version, and read again next time.
  Lookup lookup(const std::string& key) {
    Lookup out;
    try {
      out.version = backend_.objectVersion(key);
    } catch (const std::exception& e) {
      logHousekeeping("RetentionPruner: version of " + key + " not known: " + e.what());
    }
    if (!out.version) {
      try {
        out.read = backend_.read(key);
      } catch (const std::exception& e) {
        out.read = ObjectRead::failed(e.what(), std::current_exception());
      }
      if (out.read->status == ObjectStatus::found) out.version = "sha256:" + toHex(sha256(out.read->bytes));
    }
    if (!out.version) return out;
    std::vector<Sha256Digest> references;
    const std::optional<ManifestRefsCache::Hit> hit = cache_.find(key, *out.version, references);
    if (!hit) return out;
    // Opened by a key not given now (another, or none): read again.
    if (!hit->keyCheck.empty() && std::find(checks_.begin(), checks_.end(), hit->keyCheck) == checks_.end()) return out;
    out.references = std::move(references);
    if (hit->proof.empty()) return out;
    out.proof = pointFromProof(hit->proof);
    return out;
  }
  // Records what the whole read proved at `version`; answers the proof.
  std::optional<Json> record(const std::string& key, const std::optional<std::string>& version,
                             const PointReading& read) {
    std::string proof = pointProof(read.manifest);
    std::optional<Json> out = pointFromProof(proof);
    if (version) cache_.prove(key, *version, read.keyCheck, std::move(proof));
    return out;
  }
  void save() {
    if (!cache_.changed()) return;
    try {
      cache_.save(file_);
    } catch (const std::exception& e) {
      logHousekeeping("RetentionPruner: references cache not saved: " + std::string(e.what()));
    }
  }

 private:
  BackupBackend& backend_;
  std::filesystem::path file_;
  ManifestRefsCache cache_;
  std::vector<std::string> checks_;
};

}  // namespace

std::string PruneResult::toString() const {
  std::string text = "PruneResult(total=" + std::to_string(total) + ", kept=" + std::to_string(kept) +
                     ", deleted=" + std::to_string(deleted);
  if (error) text += ", error=" + *error;
  return text + ")";
}

PruneResult RetentionPruner::pruneManifests(BackupBackend& backend, std::int64_t retain, const std::string& setId,
                                            const std::string& userId, const HeldKeyNames* held,
                                            const BeforeDelete& beforeDelete,
                                            const std::set<std::string>* expectedPoints) {
  return prune(backend, retain, setId, userId,
               Options{.held = held, .beforeDelete = beforeDelete, .expectedPoints = expectedPoints});
}

PruneResult RetentionPruner::prune(BackupBackend& backend, std::int64_t retain, const std::string& setId,
                                   const std::string& userId, const Options& options) {
  const std::string prefix = manifestsPrefix(userId, setId);
  PruneResult result;
  if (retain < 1) return result;

  KeyListing listing = backend.listGuarded(prefix);
  if (!listing.complete) {
    std::string detail = listing.detail.empty() ? errorText(listing.error) : listing.detail;
    logHousekeeping("RetentionPruner: list failed for " + prefix + ": " + detail);
    result.error = "list failed for " + prefix + ": " + detail;
    return result;
  }

  std::vector<std::string> keys;
  for (auto& key : listing.keys) {
    if (isManifestKey(key)) keys.push_back(std::move(key));
  }
  if (options.expectedPoints) {
    const std::vector<std::string> missing = recordedPointsNotListed(keys, *options.expectedPoints);
    if (!missing.empty()) {
      result.error = notListedText(prefix, options.expectedPoints->size(), missing);
      logHousekeeping("RetentionPruner: " + *result.error);
      result.total = result.kept = static_cast<std::int64_t>(keys.size());
      return result;
    }
  }
  result.total = result.kept = static_cast<std::int64_t>(keys.size());
  if (result.total <= retain) return result;
  // Points whose run failed. A listing of the markers that failed leaves
  // every point counted as complete: nothing may then be deleted, since
  // a failed run's point could take the place of a complete one.
  std::set<std::string> incomplete;
  KeyListing markers = backend.listGuarded(incompletePointsPrefix(userId, setId));
  if (!markers.complete) {
    std::string detail = markers.detail.empty() ? errorText(markers.error) : markers.detail;
    logHousekeeping("RetentionPruner: list failed for " + incompletePointsPrefix(userId, setId) + ": " + detail);
    result.error = "list failed for " + incompletePointsPrefix(userId, setId) + ": " + detail;
    return result;
  }
  incomplete.insert(markers.keys.begin(), markers.keys.end());
  // Newest first, in the order restore points are listed (a point of a
  // clock that ran ahead counts as older than every other); the run's own
  // point before all of them.
  const std::int64_t nowMs = epochMillis(options.now.value_or(std::chrono::system_clock::now()));
  std::sort(keys.begin(), keys.end(),
            [nowMs](const std::string& a, const std::string& b) { return newerManifestKey(a, b, nowMs); });
  if (options.ownPoint) {
    auto own = std::find(keys.begin(), keys.end(), *options.ownPoint);
    if (own != keys.end()) std::rotate(keys.begin(), own, own + 1);
  }
  const std::int64_t n = result.total;

  // What retention knows of a point once read; each is read at most once,
  // every one up front when chains are given (a kept log's full is older).
  // A readable point is judged by its proof (point_reading.h), whether read
  // now or recorded by an earlier whole read at the same version.
  struct Judged {
    PointReading::Outcome outcome = PointReading::Outcome::unreadable;
    std::string why;
    std::optional<RunCompleteness> recorded;
    std::optional<PointContentVerdict> content;  // of a readable point, when asked for
  };
  std::map<std::string, Judged> judged;
  std::optional<ProofCache> proofs;
  if (options.refsCacheFolder) {
    proofs.emplace(*options.refsCacheFolder, backend, userId, setId, options.encryptor, options.previousEncryptor);
  }
  std::optional<PointContent> content;
  if (options.proveContent) content.emplace(backend, userId, setId, options.encryptor, options.previousEncryptor);
  auto judge = [&](const std::string& key) -> const Judged& {
    auto found = judged.find(key);
    if (found != judged.end()) return found->second;
    Judged j;
    std::optional<Json> proven;
    std::optional<std::vector<Sha256Digest>> references;
    if (proofs) {
      ProofCache::Lookup lookup = proofs->lookup(key);
      references = std::move(lookup.references);
      if (lookup.proof) {
        ++result.provenBefore;
        proven = std::move(lookup.proof);
      } else {
        ++result.readWhole;
        PointReading read = lookup.read ? readPointWhole(*lookup.read, options.encryptor, options.previousEncryptor, key)
                                        : readPointWhole(backend, key, options.encryptor, options.previousEncryptor);
        j = Judged{read.outcome, read.why, std::nullopt, std::nullopt};
        if (read.readable()) proven = proofs->record(key, lookup.version, read);
      }
    } else {
      ++result.readWhole;
      PointReading read = readPointWhole(backend, key, options.encryptor, options.previousEncryptor);
      j = Judged{read.outcome, read.why, std::nullopt, std::nullopt};
      if (read.readable()) proven = pointFromProof(pointProof(read.manifest));
    }
    if (proven) {
      j.outcome = PointReading::Outcome::readable;
      j.why.clear();
      j.recorded = recordedRunCompleteness(*proven);
      if (options.chains) options.chains->add(key, *proven);
      // A whole manifest proves nothing of the data it points at.
      if (content) j.content = content->judge(key, references);
    }
    return judged.emplace(key, std::move(j)).first->second;
  };
  if (options.chains) {
    for (const std::string& key : keys) judge(key);
  }

  // The newest `retain` proven points stay; failed runs' points and
  // unproven ones newer than the oldest of them stay too, at most `retain`
  // of each: a failed run or a damaged manifest never pushes a proven point
  // out, and runs that keep failing do not pile up without end.
  std::vector<std::string> selectedKeys;  // newest first
  std::vector<std::string> keptKeys;
  std::int64_t completeKept = 0, incompleteKept = 0;
  for (const std::string& key : keys) {
    const bool own = options.ownPoint && key == *options.ownPoint;
    if (!own && completeKept >= retain) {
      selectedKeys.push_back(key);
      continue;
    }
    const Judged& j = judge(key);
    if (j.outcome == PointReading::Outcome::gone) continue;  // removed meanwhile: nothing to keep or delete
    const bool failedRun =
        incomplete.contains(incompletePointMarkerKey(key)) || (j.recorded && !j.recorded->complete);
    std::optional<std::string> unproven;
    if (j.outcome != PointReading::Outcome::readable) {
      unproven = "it cannot be read (" + j.why + ")";
    } else if (j.content && j.content->kind == PointContentVerdict::Kind::lacking) {
      unproven = "it no longer restores whole: " + j.content->why;
      result.lackingContent.push_back(LackingPoint{key, j.content->missingChunks});
    } else if (j.content && !j.content->held()) {
      unproven = "its data could not be proven there: " + j.content->why;
    } else if (!failedRun && options.chains && !options.chains->needs(key)) {
      unproven = "no restore of it can be planned from the points there";
    }
    bool keep = true;
    if (unproven) {
      // Not bounded as failed runs' points are: what cannot be proven now
      // (a read the destination did not answer, a key not at hand) may be
      // whole, and only proven points newer than it may replace it.
      logHousekeeping("RetentionPruner: " + key + " is kept but not counted among the " + std::to_string(retain) +
                      " points retention keeps: " + *unproven);
      result.unprovenKept.push_back(key + ": " + *unproven);
    } else if (failedRun) {
      // The run's own point takes its place among them, and is kept.
      keep = incompleteKept++ < retain || own;
    } else {
      ++completeKept;
    }
    if (keep) {
      keptKeys.push_back(key);
    } else {
      selectedKeys.push_back(key);
    }
  }
  // What was proven now serves the next run (whatever is deleted below is
  // dropped by the chunk cleanup's pass over the listed manifests).
  if (proofs) proofs->save();
  // Whatever a kept point needs stays with it: chains go whole or not at all.
  if (options.chains) {
    std::vector<std::string> queue = keptKeys;
    while (!queue.empty()) {
      const std::string key = std::move(queue.back());
      queue.pop_back();
      const std::optional<std::vector<std::string>> needed = options.chains->needs(key);
      if (!needed) continue;
      for (const std::string& need : *needed) {
        auto at = std::find(selectedKeys.begin(), selectedKeys.end(), need);
        if (at == selectedKeys.end()) continue;
        selectedKeys.erase(at);
        logHousekeeping("RetentionPruner: " + need + " is kept: the kept point " + key + " needs it");
        result.neededKept.push_back(need);
        queue.push_back(need);
      }
    }
  }
  if (options.held && !options.held->salt.empty()) {
    std::erase_if(selectedKeys, [&](const std::string& key) {
      if (!underEarlierKeyOnStore(backend, key, *options.held)) return false;
      logHousekeeping("RetentionPruner: kept " + key + ": encrypted under an earlier key that this machine no longer has");
      result.earlierKeyKept.push_back(key);
      return true;
    });
  }
  if (selectedKeys.empty()) return result;
  // Oldest first, as before.
  std::reverse(selectedKeys.begin(), selectedKeys.end());
  if (options.beforeDelete) {
    try {
      options.beforeDelete(selectedKeys);
    } catch (const std::exception& e) {
      logHousekeeping("RetentionPruner: nothing deleted under " + prefix + ": the points could not be settled first: " +
                      e.what());
      result.error = std::string("the points to delete could not be settled first: ") + e.what();
      return result;
    }
  }

  const auto selected = static_cast<std::int64_t>(selectedKeys.size());
  std::int64_t failures = 0;
  for (const std::string& key : selectedKeys) {
    bool ok = false;
    try {
      ok = backend.remove(key);
    } catch (const std::exception& e) {
      logHousekeeping("RetentionPruner: delete(" + key + ") threw: " + e.what());
    }
    if (ok) {
      result.deletedKeys.push_back(key);
      removeMarker(backend, incomplete, incompletePointMarkerKey(key));
    } else {
      ++failures;
    }
  }
  result.kept = n - selected;
  result.deleted = static_cast<std::int64_t>(result.deletedKeys.size());
  if (failures > 0) {
    logHousekeeping("RetentionPruner: pruned " + std::to_string(result.deleted) + " of " + std::to_string(selected) +
                    " stale manifests; kept " + std::to_string(result.kept) + " of " + std::to_string(n) +
                    " (retain=" + std::to_string(retain) + "); " + std::to_string(failures) + " failures");
    result.error = std::to_string(failures) + " of " + std::to_string(selected) + " deletes failed";
  }
  return result;
}

}  // namespace corvane
