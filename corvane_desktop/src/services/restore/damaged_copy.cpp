#include "services/restore/damaged_copy.h"

#include "common/errors.h"
#include "encryption/aes_gcm_tag_mismatch.h"

namespace corvane {

bool provesCopyDamaged(const std::exception& error, const ChunkResolver& catalog, const std::string& packKey) {
  if (dynamic_cast<const IntegrityError*>(&error) != nullptr) return true;
  return !packKey.empty() && isTagMismatch(error) && catalog.isMarkedWithLoadTag(packKey);
}

}  // namespace corvane
