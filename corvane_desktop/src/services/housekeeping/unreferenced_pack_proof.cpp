/*
 * Decides whether a pack may count as garbage by testing its own bytes against the referenced
 * chunk ids. One path starts from an index that can still be read and lets the pack confirm or
 * contradict it; the other walks a pack that has no index and builds one. Both start from the
 * kept-unproven fate and change it only once the pack has proven its contents, so a failure on the
 * way keeps the pack. Both ask mayWrite just before they store an index.
 */
#include "services/housekeeping/unreferenced_pack_proof.h"

#include <algorithm>

#include "services/catalog/damaged_chunks.h"
#include "services/catalog/idx_records.h"
#include "services/catalog/index_pack_check.h"
#include "services/catalog/pack_index_rebuild.h"
#include "services/housekeeping/damaged_index_repair.h"

namespace corvane {

std::int64_t hiddenChunks(const std::vector<Sha256Digest>& references, const std::vector<bool>& listed,
                          const std::vector<std::string>& packKeys) {
  std::vector<Sha256Digest> recordedDamaged;
  for (const std::string& key : packKeys) {
    if (auto record = parseDamagedChunkKey(key)) recordedDamaged.push_back(record->second);
  }
  // The order of packKeys says nothing about the order of the digests, and the binary search below
  // needs them sorted. A chunk recorded twice does no harm, since only its presence is tested.
  std::sort(recordedDamaged.begin(), recordedDamaged.end());
  std::int64_t hidden = 0;
  for (std::size_t i = 0; i < references.size(); ++i) {
    // With references A, B, C, listed flags true, false, false and a damage record for C, only B
    // adds one, so the result is 1. `listed` must have a flag for each reference.
    hidden += !listed[i] && !std::binary_search(recordedDamaged.begin(), recordedDamaged.end(), references[i]);
  }
  return hidden;
}

UnreferencedPackProof proveUnreferencedPack(BackupBackend& backend, const std::string& packKey,
                                            const std::string& idxKey, const std::vector<Sha256Digest>& references,
                                            AesGcmEncryptor* encryptor, const std::function<bool()>& mayWrite) {
  UnreferencedPackProof out;
  ObjectRead idx;
  try {
    idx = backend.read(idxKey);
  } catch (const std::exception& e) {
    // A read that throws is turned into a failed one, so the status test below handles both alike
    // and the pack stays kept.
    idx = ObjectRead::failed(e.what());
  }
  if (idx.status != ObjectStatus::found) {
    out.detail = "its index was not read again (" +
                 (idx.status == ObjectStatus::absent ? std::string("absent") : idx.detail) + ")";
    return out;
  }
  PackRebuildHints hints;
  hints.referenced = [&references](const Sha256Digest& id) {
    return std::binary_search(references.begin(), references.end(), id);
  };
  std::vector<Bytes> keys;
  if (encryptor) keys.push_back(encryptor->keyBytes());
  // The empty key is added whether or not there is an encryptor, so the loop below runs at least
  // once and `check` holds a real answer.
  keys.emplace_back();
  IndexPackCheck check;
  for (const Bytes& key : keys) {
    hints.dataKey = key;
    check = checkIndexAgainstPack(backend, packKey, idx.bytes, hints);
    // Unproven may only mean that the key does not fit, so the next one is tried; another verdict
    // is final. When no key proves anything, the last key's detail is the one reported.
    if (check.verdict != IndexVerdict::unproven) break;
  }
  for (Bytes& key : keys) secureZero(key);
  secureZero(hints.dataKey);
  out.detail = check.detail;
  // Garbage rests here on the caller's finding that this index lists no referenced chunk; the
  // references are not searched again.
  if (check.verdict == IndexVerdict::holds) {
    out.fate = UnreferencedPackFate::garbage;
    return out;
  }
  if (check.verdict == IndexVerdict::unproven) return out;
  // Asked after the pack has been read, which can take long enough for the collection to have been
  // stopped meanwhile.
  if (!mayWrite()) {
    out.detail += "; its rebuilt index was not stored: the collection stopped";
    return out;
  }
  std::string whyNot;
  // A failed store keeps the pack even if the proven index would list no referenced chunk.
  if (!storeProvenIndex(backend, idxKey, idx.bytes, check, whyNot)) {
    out.detail += "; its rebuilt index was not stored (" + whyNot + ")";
    return out;
  }
  bool referenced = false;
  // The proven index is searched, not the one read at the start, because the damage may be what
  // hid a referenced id.
  visitIdxRecords(check.proven.idx, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation&) {
    referenced = referenced || hints.referenced(id);
  });
  out.rebuilt = true;
  out.chunks = check.proven.chunks;
  out.fate = referenced ? UnreferencedPackFate::keptReindexed : UnreferencedPackFate::garbage;
  out.detail += "; rebuilt from its pack (" + std::to_string(out.chunks) + " chunks)";
  return out;
}

UnreferencedPackProof provePackWithoutIndex(BackupBackend& backend, const std::string& packKey,
                                            const std::string& idxKey, PackRebuildHints hints,
                                            const std::vector<Sha256Digest>& references,
                                            const std::vector<Bytes>& keys, const std::function<bool()>& mayWrite) {
  UnreferencedPackProof out;
  if (keys.empty()) {
    out.detail = "no key to walk its bodies with";
    return out;
  }
  // `hints` is a copy, so replacing its predicate leaves the caller's own hints unchanged.
  hints.referenced = [&references](const Sha256Digest& id) {
    return std::binary_search(references.begin(), references.end(), id);
  };
  RebuiltPackIndex walked;
  try {
    for (const Bytes& key : keys) {
      hints.dataKey = key;
      for (int walk = 0; walk < 2; ++walk) {
        walked = walkPackForIndex(backend, packKey, hints);
        if (walked.complete()) break;
      }
      // One placed body is enough to show that the key fits, so no further key is tried even if
      // the walk stopped early. A key that places none in both walks gives way to the next; one
      // that places 5 of 8 ends the search, and the pack is kept as incomplete.
      if (walked.complete() || walked.chunks > 0) break;  // this key opens its bodies
    }
  } catch (const std::exception& e) {
    secureZero(hints.dataKey);
    out.detail = std::string("its pack could not be walked: ") + e.what();
    return out;
  }
  secureZero(hints.dataKey);
  // The bytes left over could hold a referenced chunk, so an incomplete walk cannot prove garbage
  // even when no placed body is referenced.
  if (!walked.complete()) {
    out.detail = "its bodies could not all be placed (" + std::to_string(walked.chunks) + " placed, " +
                 std::to_string(walked.unplacedBytes) + " bytes left)";
    return out;
  }
  bool referenced = false;
  visitIdxRecords(walked.idx, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation&) {
    referenced = referenced || hints.referenced(id);
  });
  out.chunks = walked.chunks;
  // Garbage needs no index, so this path writes nothing and does not ask mayWrite.
  if (!referenced) {
    out.fate = UnreferencedPackFate::garbage;
    out.detail = "its " + std::to_string(walked.chunks) + " bodies, each proven by its id, hold no referenced chunk";
    return out;
  }
  if (!mayWrite()) {
    out.detail = "it holds referenced chunks; its rebuilt index was not stored: the collection stopped";
    return out;
  }
  CreateOutcome created = CreateOutcome::failed;
  try {
    created = backend.create(idxKey, walked.idx);
  } catch (const std::exception& e) {
    out.detail = std::string("it holds referenced chunks; its rebuilt index was not stored (") + e.what() + ")";
    return out;
  }
  // Taken and refused differ only in the wording: in both cases the fate stays kept-unproven and
  // `rebuilt` stays false.
  if (created != CreateOutcome::created) {
    out.detail = created == CreateOutcome::taken
                     ? "it holds referenced chunks, and an index appeared meanwhile; left as it is"
                     : "it holds referenced chunks; its rebuilt index was not stored (refused)";
    return out;
  }
  out.rebuilt = true;
  out.fate = UnreferencedPackFate::keptReindexed;
  out.detail = "rebuilt from its pack (" + std::to_string(walked.chunks) + " chunks)";
  return out;
}

}  // namespace corvane
