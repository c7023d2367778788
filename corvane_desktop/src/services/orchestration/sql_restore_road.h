#pragma once
// The SQL Server restore's part of the restore road, written once for the
// SQL Server restore page and the command line's `restore run`: the job's
// registration (the restore point's set, its size and item count) and the
// record each progress report leaves on the job (the database being restored,
// chunks done of the total). It raises no notification. The caller adds the
// run and its own callbacks. Pure; any thread.
#include "services/catalog/manifest_info.h"
#include "services/orchestration/restore_orchestrator.h"
#include "services/sql/sql_restore_runner.h"

namespace corvane {

using SqlRestoreRunSpec = RestoreRunSpec<SqlRestoreProgress, SqlRestoreResult>;

SqlRestoreRunSpec sqlRestoreRunSpec(const ManifestInfo& point);

}  // namespace corvane
