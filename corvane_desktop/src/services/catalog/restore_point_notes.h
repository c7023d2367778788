#pragma once
// What is said of a restore point beside its date and contents, wherever
// points are listed or restored (`restore list` and `restore run`, the
// Restore page and the server restore pages, a restore's notification), from
// one judgement:
//  - a point of a backup that failed (ManifestInfo::failedRun: its manifest
//    records it, or its mark under "incomplete/" does) holds only what that
//    backup stored: it lacks the items the backup could not store;
//  - a point dated more than the clock tolerance past this machine's clock
//    (restorePointAheadOfClock) was made while a clock ran ahead: it is
//    listed after the others and never taken as the newest.
// `restore list` marks them " !" and " *"; everything else says them in the
// sentences below. Pure functions; any thread.

#include <string>

#include "common/time_format.h"
#include "services/catalog/manifest_info.h"

namespace corvane {

struct RestorePointNotes {
  bool failedRun = false;
  bool clockAhead = false;

  bool any() const { return failedRun || clockAhead; }
};

RestorePointNotes restorePointNotes(const ManifestInfo& point, SystemTime now);

// What a point of a backup that failed lacks: "this restore point lacks 1
// item its backup could not store: readme.txt" (at most ten names, then "and
// <n> more"), or, when its run named none, "this restore point is of a
// backup that failed: it may lack what that backup could not store (see that
// backup's log)"; empty for a point of a backup that stored everything.
std::string restorePointLacksText(const ManifestInfo& point);

// The notes as sentences, each beginning with a capital and ending with a
// full stop: the lacks text, then "It is dated in the future (made while a
// clock ran ahead): it is listed after the other restore points and never
// taken as the newest." (its "It" the restore point's own "This restore
// point" when it comes first); empty when there is nothing to say.
std::string restorePointNotesText(const ManifestInfo& point, SystemTime now);

}  // namespace corvane
