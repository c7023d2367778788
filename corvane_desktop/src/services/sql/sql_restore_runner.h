#pragma once
// SqlRestoreRunner: restores SQL Server databases from a restore point of a
// "sql" set, read from the destination the point was listed from.
//
// For each database the runner builds the chain SQL Server needs from the
// LSNs every manifest element records: the full the chosen backup records
// as its base, its differential when one applies, then the logs that
// continue it, ending at the chosen element, each backup once. With a stop
// time the chain follows the recovery line the database was on then and
// ends at the first log taken at or after it, starting from the newest full
// (and differential) taken by then, as the order of the server's backups
// places the time (sql_chain_plan.h). A missing link, or a chain SQL Server
// would refuse, is refused with its LSNs named before anything is restored;
// elements without LSNs restore only as a lone full.
//
// Nothing touches the server before the whole chain is known good: every
// chunk must be in the destination's catalog, every .bak of the chain is
// rebuilt (hash and size checked) in a private staging folder and the MOVE
// targets are checked, and only then does the first RESTORE run (with
// REPLACE a chain that broke half-way would already have destroyed the live
// database). Entries are restored WITH NORECOVERY but the last; every .bak
// is gone when the database ends, fails or is cancelled. The staging folder
// holds one database's chain at a time.
//
// A RESTORE that fails after earlier entries ran WITH NORECOVERY leaves the
// database RESTORING; its report says so in plain words and what brings it
// back. A stop time SQL Server finds before the final log's first
// transaction (Msg 4338) means the database then was what the entries
// before that log hold: they are restored again, the last WITH RECOVERY,
// and the report's note says where the restore ended. When that log is the
// first after a restore that started a new line, the note says instead that
// this holds only if that restore came before the time (no stored backup
// tells when it came).
//
// A point in time is reached for every database of the set the chosen point
// speaks for: a point of a backup that failed for some databases (its
// manifest names them) brings each of those to the time along that
// database's own backups, from its newest backup up to the point, or reports
// it failed; without a stop time such a point restores what it holds, and
// the caller says what it lacks.
//
// Which backups form a chain is decided by their LSNs and recorded bases
// (planSqlChain) over every manifest of the set on the destination, newer
// ones included, never by the times in their names; a backup with a chunk
// the catalog lacks is planned around, unless a copy of it recorded as
// damaged now reads whole (its record is then removed). Chunks are read as
// every restore reads them (judged_chunk_read.h): a copy that does not hash
// to its id on a read and on a fresh read is recorded as damaged; the words
// promise no re-store, since no later backup holds a past backup's content.
//
// A stop time is converted to the server's local time (the elements record
// its offset) and written 'YYYY-MM-DDThh:mm:ss', which every DATEFORMAT
// reads alike; it is refused unless the final entry is a log. After the last entry the database must be ONLINE, else its report
// fails. MOVE targets are checked (absolute Windows paths to .mdf, .ldf,
// .ndf, no "..") and must name logical files the backup holds; an unknown
// name or a failed RESTORE FILELISTONLY fails that database instead of
// restoring to the recorded paths.
//
// sqlcmd runs as for backups (SqlcmdClient); the login is the vault's
// "sql:<target>" when one is stored, else Windows authentication.
// Blocking; one database and one chunk at a time.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/storage/backup_backend.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"

namespace corvane {

class EncryptionKeyService;
class CredentialVault;

struct SqlDatabaseRestoreReport {
  std::string name;
  std::string backupType;  // of the chain's final entry (else the chosen point's element)
  std::int64_t bytesWritten = 0;
  bool ok = false;
  std::optional<std::string> error;
  // What the user should know of an ok restore (it ended earlier than asked).
  std::optional<std::string> note;
};

// The chain one database of a restore follows, as planned before anything
// is written.
struct SqlPlannedDatabase {
  std::string name;
  std::size_t chainLength = 0;  // 0: refused (see the report)
};

struct SqlRestoreResult {
  bool success = true;
  std::string connectionTarget;
  std::vector<SqlDatabaseRestoreReport> reports;
  std::string logPath;
  // The chosen point is a failed run's that names every database it could
  // not store, and a point in time brought (or reported) each of them along
  // its own backups: the point lacks nothing this restore did not answer for.
  bool pointLacksCovered = false;
};

struct SqlRestoreProgress {
  std::string database;
  std::int64_t chunksDone = 0;
  std::int64_t chunkTotal = 0;
};

struct SqlRestoreOptions {
  bool replaceExisting = false;
  std::optional<std::chrono::system_clock::time_point> stopAt;
  // Empty: every database of the restore point.
  std::set<std::string> databases;
  // Blank: the manifest's connection target.
  std::string targetInstance;
  // "<database>:<logical name>" -> new physical path.
  std::map<std::string, std::string> moves;
  EncryptionKeyService* keys = nullptr;
  CredentialVault* vault = nullptr;
  std::shared_ptr<ProcessRunner> processes;
  HostFs hostFs;
  std::function<std::string()> hostName;
  std::filesystem::path stagingRoot;
  // Called once every database's chain is planned, before the first RESTORE
  // (from the restoring thread).
  std::function<void(const std::vector<SqlPlannedDatabase>&)> onPlanned;
};

class SqlRestoreRunner {
 public:
  SqlRestoreRunner(std::shared_ptr<BackupBackend> backend, BackupSet set, std::string userId, std::string manifestKey,
                   SqlRestoreOptions options = {});

  // Raises for refusals before anything is written (no such restore point,
  // an encrypted manifest without the key, a target on another machine) and
  // for a cancellation; everything else ends in the reports. A cancellation
  // is seen before each chunk of a .bak being rebuilt (no RESTORE of that
  // database has run yet) and before each database; its staged files are
  // removed before it is raised.
  SqlRestoreResult restore(const std::function<void(const SqlRestoreProgress&)>& onProgress = {},
                           std::optional<CancellationToken> cancelToken = std::nullopt);

  // After a cancelled restore: the reports of the databases finished before
  // it (they stay as restored).
  const std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel() const { return finishedBeforeCancel_; }

 private:
  std::shared_ptr<BackupBackend> backend_;
  BackupSet set_;
  std::string userId_;
  std::string manifestKey_;
  SqlRestoreOptions options_;
  std::vector<SqlDatabaseRestoreReport> finishedBeforeCancel_;
};

// Why a MOVE target is refused, or nothing when it is accepted.
std::optional<std::string> validateMovePath(const std::string& path);

}  // namespace corvane
