/*
 * Finds the sets whose pause time has come, then re-reads and rewrites each in its own
 * transaction, collecting the written copies.
 */
#include "services/scheduling/pause_end.h"

namespace corvane {

bool pauseHasEnded(const BackupSet& set, SystemTime now) {
  return set.pausedUntil() && set.pausedUntil()->time <= now;
}

std::vector<BackupSet> endExpiredPauses(LocalDb& db, SystemTime now) {
  std::vector<BackupSet> resumed;
  for (const BackupSet& listed : db.getBackupSets()) {
    if (!pauseHasEnded(listed, now)) continue;
    db.db().transaction([&] {
      // The row as it stands now, not as it was listed.
      const std::optional<BackupSet> current = db.getBackupSet(listed.id());
      // Leaves only the lambda: a set no longer found or paused anew is skipped, and the loop goes
      // on.
      if (!current || !pauseHasEnded(*current, now)) return;
      BackupSet fresh = current->copyWith({.enabled = true, .clearPausedUntil = true});
      db.saveBackupSet(fresh);
      resumed.push_back(std::move(fresh));
    });
  }
  return resumed;
}

}  // namespace corvane
