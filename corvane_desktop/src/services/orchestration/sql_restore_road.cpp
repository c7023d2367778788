/*
 * Builds a run specification from one restore point's identity and totals, with a capture-free
 * progress callback that depends on neither the point nor the spec.
 */
#include "services/orchestration/sql_restore_road.h"

namespace corvane {

SqlRestoreRunSpec sqlRestoreRunSpec(const ManifestInfo& point) {
  SqlRestoreRunSpec spec;
  spec.setId = point.backupSetId;
  spec.setName = point.backupSetName;
  spec.totalBytes = point.totalBytes();
  spec.itemCount = point.fileCount();
  spec.progressUpdate = [](const SqlRestoreProgress& p) {
    return RestoreProgressUpdate{.currentItem = p.database, .itemsDone = p.chunksDone, .itemsTotal = p.chunkTotal};
  };
  return spec;
}

}  // namespace corvane
