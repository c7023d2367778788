#pragma once
// The file restore's part of the restore road, written once for the Restore
// page and the command line's `restore run`: the job's registration (the
// restore point's set, the size and count of the files chosen), the record
// each progress report leaves on the job, and the notifications of its start
// ("Restore Started", "<n> files") and outcome ("Restore Completed" or
// "Restore Finished with Errors" with "<n> files restored to <target>", for
// a point of a backup that failed followed by " — " and what it lacks
// (restore_point_notes.h), "Restore Cancelled" with "<n> files restored before cancel", "Restore
// Failed" with the error). The caller adds the run and its own callbacks.
// Pure; any thread.
#include <vector>

#include "services/catalog/manifest_info.h"
#include "services/orchestration/restore_orchestrator.h"
#include "services/restore/file_tree.h"
#include "services/restore/real_restore_runner.h"

namespace corvane {

using FileRestoreRunSpec = RestoreRunSpec<RestoreProgress, FileRestoreResult>;

FileRestoreRunSpec fileRestoreRunSpec(const ManifestInfo& point, const std::vector<FileTreeNode>& files);

// The notification of a file restore's outcome.
std::optional<RestoreNotice> fileRestoreOutcomeNotice(const FileRestoreRunSpec::Outcome& outcome);

}  // namespace corvane
