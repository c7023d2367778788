#pragma once
// What a pack's own bytes say about its index when the index lists no chunk
// any restore point references, while some referenced chunk is listed by no
// index at all (hiddenChunks). One changed byte of a chunk id in an index
// hides content restore points need and makes its pack look like garbage;
// the chunk collection asks this before deleting such a pack:
//  - the pack proves its index (index_pack_check.h): the pack is garbage;
//  - the pack proves its index damaged: the proven index is stored in its
//    place (storeProvenIndex); the pack is kept when the proven index lists
//    a referenced chunk, and is garbage otherwise;
//  - the pack proves nothing (a body it cannot place, sealed under another
//    key, a read that failed), or the proven index could not be stored:
//    the pack is kept.
// The pack is walked under the set's data key when one is given, then as
// plain bodies (packs stored before encryption was set up). The collection
// asks the same of a pack it keeps whose index is in doubt (it lists a
// chunk no restore point names, or one chunk twice) while some referenced
// chunk is listed by no index: its fate is then only whether the index was
// rebuilt.
//
// Never raises; any thread; blocks on the destination. Cost: the index read
// once, the pack read once to four times.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "services/catalog/pack_index_rebuild.h"
#include "services/storage/backup_backend.h"

namespace corvane {

// Referenced chunks (`references`, sorted) that no index lists (`listed`,
// one flag per reference) and that no damage record among `packKeys`
// explains: a restore that finds a copy damaged records it, and catalogs
// leave that copy out.
std::int64_t hiddenChunks(const std::vector<Sha256Digest>& references, const std::vector<bool>& listed,
                          const std::vector<std::string>& packKeys);

enum class UnreferencedPackFate { garbage, keptReindexed, keptUnproven };

struct UnreferencedPackProof {
  UnreferencedPackFate fate = UnreferencedPackFate::keptUnproven;
  bool rebuilt = false;     // the index the pack proves was stored in place of the damaged one
  std::int64_t chunks = 0;  // records of the index the pack now has, when reindexed
  std::string detail;       // for the collector's log
};

// `mayWrite` is asked before a proven index is stored; false stops the
// proof (kept unproven, detail says so).
UnreferencedPackProof proveUnreferencedPack(BackupBackend& backend, const std::string& packKey,
                                            const std::string& idxKey, const std::vector<Sha256Digest>& references,
                                            AesGcmEncryptor* encryptor, const std::function<bool()>& mayWrite);

// What a pack's own bytes say when the pack has no index at all (none is
// listed) while some referenced chunk is listed by no index: its bodies are
// walked (pack_index_rebuild.h) looking for the referenced chunks at the
// lengths `hints` gives, under each of `keys` in turn (an empty one for
// plain bodies), and once more from fresh reads when a walk stops early:
//  - every body placed and none referenced: the pack is garbage;
//  - every body placed and some referenced: the walk's index is stored as
//    the pack's (created: never over an index that appeared meanwhile) and
//    the pack is kept;
//  - a walk that stops before the pack's end, a pack that cannot be read,
//    or an index that could not be stored: the pack is kept.
// `mayWrite` is asked before the index is stored. Never raises; any
// thread; blocks on the destination. Cost: the pack read once to twice per
// key.
UnreferencedPackProof provePackWithoutIndex(BackupBackend& backend, const std::string& packKey,
                                            const std::string& idxKey, PackRebuildHints hints,
                                            const std::vector<Sha256Digest>& references,
                                            const std::vector<Bytes>& keys, const std::function<bool()>& mayWrite);

}  // namespace corvane
