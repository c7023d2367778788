#pragma once
// The clean-up that may go with the deletion of a backup set: the stored
// backup data on each of its destinations, this machine's run logs of the
// set, and the set's report history at the account backend. Each step is
// asked for on its own; a failed step (or one object, one log) becomes one
// line of the report's `errors` and the others still run, so the report
// tells exactly what is left behind.
//
// What it refuses, with a line in `errors` instead:
//  - the stored data and the report history of a mirror: they belong to the
//    device that owns the set, which keeps backing it up;
//  - the wipe of a destination whose owner record (set_owner_record.h)
//    names another installation, or cannot be read: the points there may
//    be another installation's, which took the set over;
//  - a wipe when the set id or the storage prefix id is not one plain key
//    segment (empty, "." or "..", a "/" or "\" or a control character):
//    such a name would widen the listed prefix to other sets' data.
// Keys a destination lists outside the set's prefix are never deleted. Only
// the set's own run logs go ("<set id as the run log names it>-<digits>.log"
// directly in the folder): another set whose id begins with the same
// characters and a hyphen keeps its logs, and sub-folders are not entered.
//
// Deleting the set's row, here and at the backend, and keeping runs away
// meanwhile is the caller's part (AppState::removeBackupSetWithCleanup).
//
// Blocking (destination requests, file system, one backend call): a worker
// thread. Cost: one listing per destination and one request per object.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "services/database/local_db.h"
#include "services/jobs/set_run_service.h"

namespace corvane {

class BackupApiClient;

struct BackupSetCleanupOptions {
  bool wipeBackupData = false;     // every stored object of the set on each destination
  bool deleteRunLogs = false;      // this machine's run logs of the set
  bool deleteReportHistory = false;  // the set's reports at the account backend
};

struct BackupSetCleanupReport {
  std::int64_t objectsDeleted = 0;
  std::int64_t logsDeleted = 0;
  std::optional<std::int64_t> reportsDeleted;  // none when not asked or not told
  std::vector<std::string> errors;             // one line per failed step, in order
  // With the error of a removal: the account refused to delete the set, so
  // nothing was deleted, here or at the account.
  bool accountRefused = false;
  // With the error of a removal: refused here before anything was deleted,
  // the error saying why (another installation runs the set now).
  bool refusedHere = false;

  bool hasErrors() const { return !errors.empty(); }
  // "Deleted set", then " + <n> backup file(s)", " + <n> log(s)" and
  // " + <n> report(s)" for each count above 0, then " — <m> step(s) failed".
  std::string summary() const;
};

struct BackupSetCleanupContext {
  std::string storagePrefixId;       // AppSettings::storagePrefixId
  std::int64_t applicationMbps = 0;  // the setting bandwidth_limit_mbps
  BackendBuilderFn buildBackend;     // empty: buildDestinationBackend
  std::filesystem::path runLogsDir;  // where this machine's run logs are
  BackupApiClient* api = nullptr;    // null: not signed in
  // Called between deletions (the caller keeps its run lease fresh).
  std::function<void()> keepAlive;
  // This installation's id and its earlier ones (LocalDb::installations),
  // against which each destination's owner record is read before its wipe.
  std::set<std::string> installations;
};

// Before a deletion that wipes the set's data: the refusal of the whole
// deletion when a destination's owner record names another installation,
// weighed with the account (decideSetOwner; asked through context.api when
// signed in): taken over there, the set becomes another device's here and
// the refusal says by whom (""<name>" was not deleted: it was taken over by
// ..."); a take-over cut short there refuses too, the set staying this
// machine's. Nothing when no record names another installation. A
// destination that cannot be opened or read is left to the wipe, which
// passes it over. One read per destination, and one request when a record
// is found.
std::optional<std::string> takenOverWipeRefusal(LocalDb& db, const BackupSet& set,
                                                const BackupSetCleanupContext& context);

// True for the run log names of the set: "<sanitised set id>-<digits>.log".
bool isRunLogOfSet(const std::string& fileName, const std::string& setId);

BackupSetCleanupReport cleanUpBackupSet(const BackupSet& set, const BackupSetCleanupOptions& options,
                                        const BackupSetCleanupContext& context);

}  // namespace corvane
