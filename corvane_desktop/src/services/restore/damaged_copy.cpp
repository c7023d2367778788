#include "services/restore/damaged_copy.h"

#include <iostream>

#include "common/errors.h"
#include "encryption/aes_gcm_tag_mismatch.h"
#include "services/catalog/damaged_chunks.h"

namespace corvane {

bool provesCopyDamaged(const std::exception& error, const ChunkResolver& catalog, const std::string& packKey) {
  if (dynamic_cast<const IntegrityError*>(&error) != nullptr) return true;
  return !packKey.empty() && isTagMismatch(error) && catalog.isMarkedWithLoadTag(packKey);
}

DamageVerdict confirmDamage(const std::exception& first, BackupBackend& backend, const ChunkResolver& catalog,
                            const std::string& packKey, std::string_view chunkId, const std::function<void()>& again) {
  if (!provesCopyDamaged(first, catalog, packKey)) return {};
  try {
    again();
  } catch (const std::exception& e) {
    if (provesCopyDamaged(e, catalog, packKey)) {
      return {.recovered = false, .note = recordDamagedChunk(backend, packKey, chunkId)};
    }
    std::cerr << "RealRestoreRunner: chunk " << chunkId << " in " << packKey
              << " failed its check, and reading it again failed (" << e.what() << "); not recorded as damaged\n";
    return {};
  }
  std::cerr << "RealRestoreRunner: chunk " << chunkId << " in " << packKey << " failed its check on one read ("
            << first.what() << ") and passed on a fresh read: a fault on the way, not recorded as damaged\n";
  return {.recovered = true, .note = {}};
}

}  // namespace corvane
