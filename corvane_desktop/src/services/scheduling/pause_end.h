#pragma once
// The end of a pause: a set paused until a time (a pause directive from the
// account, or the pages) runs on its schedule again once that time has come.
// The window's scheduler, the heartbeat after its directives and the
// background runner each call endExpiredPauses, so a machine without a
// window does not keep a set paused for ever.
//
// A set is resumed when its `paused_until` is set and not later than `now`:
// its row is written back with `enabled` on and no pause; every other field
// keeps its stored value, `remote_dirty` included (the end of a pause is not
// a change to synchronise). Each set is re-read and written in one
// transaction, so a change another process made meanwhile (a new pause, an
// edit, a pulled row) is never overwritten by an older copy: a set whose
// pause was moved later or lifted in between is left as it now stands.
//
// Blocking database calls; any thread. Database errors reach the caller.
// Cost: one read of all sets, one transaction per resumed set.

#include <vector>

#include "common/time_format.h"
#include "models/backup_set.h"
#include "services/database/local_db.h"

namespace corvane {

// True when the set is paused and its pause has ended at `now`.
bool pauseHasEnded(const BackupSet& set, SystemTime now);

// Resumes every set whose pause has ended; returns them as written, in the
// order of LocalDb::getBackupSets.
std::vector<BackupSet> endExpiredPauses(LocalDb& db, SystemTime now);

}  // namespace corvane
