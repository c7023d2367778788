#pragma once
// What a backup does about the set's indexes that no longer parse (a
// damaged disk, a tool that wrote over one). Without its index a pack's
// chunks are invisible: the backup stores them again and every older restore
// point that needs them fails, while the run itself looks like a success.
// So a run that meets such an index:
//  - rebuilds it from the pack's own bytes where they allow it
//    (pack_index_rebuild.h: a plaintext pack, or one sealed under the key
//    the run reads manifests with) and stores the rebuilt index in its place, every record proven
//    by a hash, so the older points restore again;
//  - counts the restore points that need the pack (those naming a chunk the
//    rebuilt index holds) or, when it could not rebuild, the points naming a
//    chunk no readable index lists;
//  - returns a warning naming each damaged index, how many points need it
//    and what became of it, for the run's result.
// Manifests that cannot be read (encrypted without the key, damaged) are
// logged and left out of the counts.
//
// Blocking, on the caller's thread; call while holding the set's backup
// lock (a collection must not delete the pack meanwhile). Cost: every
// manifest of the set read once, and each damaged index's pack read once.

#include <functional>
#include <string>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class RunLogger;

struct DamagedIndexOutcome {
  std::string idxKey;
  std::int64_t pointsNeedingIt = 0;
  bool rebuilt = false;        // a rebuilt index was stored in its place
  bool complete = false;       // and it places every body of the pack
  std::int64_t chunks = 0;     // records of the rebuilt index
};

struct DamagedIndexReview {
  std::vector<DamagedIndexOutcome> indexes;
  bool anyRebuilt() const;
  // The warning for the run's result; empty when there was nothing to say.
  std::string warning() const;
};

// `indexed(id)` tells whether a readable index of the set lists the chunk
// (the run's catalog).
DamagedIndexReview repairDamagedIndexes(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                        const std::vector<std::string>& damagedIdxKeys,
                                        AesGcmEncryptor* manifestReader,
                                        const std::function<bool(const std::string&)>& indexed, RunLogger& log);

}  // namespace corvane
