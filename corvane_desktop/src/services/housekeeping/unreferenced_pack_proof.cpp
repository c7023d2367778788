#include "services/housekeeping/unreferenced_pack_proof.h"

#include <algorithm>

#include "services/catalog/damaged_chunks.h"
#include "services/catalog/idx_records.h"
#include "services/catalog/index_pack_check.h"
#include "services/housekeeping/damaged_index_repair.h"

namespace corvane {

std::int64_t hiddenChunks(const std::vector<Sha256Digest>& references, const std::vector<bool>& listed,
                          const std::vector<std::string>& packKeys) {
  std::vector<Sha256Digest> recordedDamaged;
  for (const std::string& key : packKeys) {
    if (auto record = parseDamagedChunkKey(key)) recordedDamaged.push_back(record->second);
  }
  std::sort(recordedDamaged.begin(), recordedDamaged.end());
  std::int64_t hidden = 0;
  for (std::size_t i = 0; i < references.size(); ++i) {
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
  keys.emplace_back();
  IndexPackCheck check;
  for (const Bytes& key : keys) {
    hints.dataKey = key;
    check = checkIndexAgainstPack(backend, packKey, idx.bytes, hints);
    if (check.verdict != IndexVerdict::unproven) break;
  }
  for (Bytes& key : keys) secureZero(key);
  secureZero(hints.dataKey);
  out.detail = check.detail;
  if (check.verdict == IndexVerdict::holds) {
    out.fate = UnreferencedPackFate::garbage;
    return out;
  }
  if (check.verdict == IndexVerdict::unproven) return out;
  if (!mayWrite()) {
    out.detail += "; its rebuilt index was not stored: the collection stopped";
    return out;
  }
  std::string whyNot;
  if (!storeProvenIndex(backend, idxKey, idx.bytes, check, whyNot)) {
    out.detail += "; its rebuilt index was not stored (" + whyNot + ")";
    return out;
  }
  bool referenced = false;
  visitIdxRecords(check.proven.idx, [&](const Sha256Digest& id, std::uint32_t, const ChunkLocation&) {
    referenced = referenced || hints.referenced(id);
  });
  out.rebuilt = true;
  out.chunks = check.proven.chunks;
  out.fate = referenced ? UnreferencedPackFate::keptReindexed : UnreferencedPackFate::garbage;
  out.detail += "; rebuilt from its pack (" + std::to_string(out.chunks) + " chunks)";
  return out;
}

}  // namespace corvane
