#pragma once
// SqlBackupRunner: one run of a backup set of type "sql" over every
// destination of the set at once. For each database it has SQL Server write
// one .bak through sqlcmd into a private staging folder, streams that file
// once through the chunk pipeline into each destination's pack (a chunk a
// destination already stores under the run's key is not stored there
// again), deletes the file, and at the end stores on each destination its
// pack, index, key marker and "sql" manifest, the manifest last.
//
// Beyond the plain algorithm, a run:
//  - refuses a sql_backup_type other than "full", "differential" and "log"
//    (raised, naming the valid values) instead of taking a full;
//  - gives each failed database's report the reason the user reads (the
//    server's message, "Login timeout expired" when the instance never
//    answered), and a result with failed databases the error text
//    "<database>: <reason>" of each, joined by "; ";
//  - dumps each database once per set run, however many destinations;
//  - reads names exactly (hex of their UTF-16 bytes) and refuses a name
//    holding "]" or a control character with a failed report;
//  - retries a BACKUP without COMPRESSION when the edition refuses it
//    (Express), and leaves it out for the rest of the run;
//  - records each backup's LSNs from msdb in its manifest element, and takes
//    a full instead of a differential or log (logged, recorded "full") when
//    any destination lacks the backup it would depend on: a full, or the
//    log that would precede it (a gap made outside the agent);
//  - refuses a connection target on another machine (the .bak would be
//    written on that server's disk);
//  - refuses to store plaintext into a destination whose newest manifest is
//    encrypted when it holds no data key (that destination's result fails);
//  - holds each destination's store lock from before its catalog load until
//    its manifest is written, deduplicates only against packs under the
//    run's key tag and writes its pack's key marker;
//  - builds each pack as a file (beside its final place when the
//    destination offers one, else in the spool folder); no .bak is held
//    whole in memory.
//
// Memory stays flat in database size: the pipeline's blocks and encoder
// buffers, each destination's pack writer window, and per destination one id
// per chunk stored in this run. Threads: run() blocks its caller; the
// pipeline worker, its upload threads and one pack writer worker per
// destination work meanwhile; onProgress is called from the run's threads,
// one call at a time. A runner serves one run.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/runner_progress.h"
#include "services/catalog/runner_result.h"
#include "services/housekeeping/store_lock.h"
#include "services/storage/backup_backend.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"

namespace corvane {

class EncryptionKeyService;
class CredentialVault;

// What a SQL Server run reports while it works.
struct SqlBackupProgress {
  std::string phase{};            // "dump", "uploading" or "complete"
  std::string currentDatabase{};  // "" for "complete"
  std::int64_t databaseIndex = 0;
  std::int64_t databaseCount = 0;
  std::int64_t bytesDone = 0;
  std::int64_t totalBytes = 0;
  std::int64_t bytesUploaded = 0;
  std::int64_t elapsedMs = 0;
  std::int64_t transferRateBps = 0;
  std::int64_t estimatedRemainingMs = 0;

  RunnerProgress toRunnerProgress() const;
};

struct SqlBackupDestination {
  std::string label;  // "Local PC", ... (for messages)
  std::shared_ptr<BackupBackend> backend;
};

struct SqlBackupRunnerOptions {
  // Null: EncryptionKeyService::instance(), CredentialVault::instance().
  EncryptionKeyService* keys = nullptr;
  CredentialVault* vault = nullptr;
  // Null: a RealProcessRunner of the runner's own.
  std::shared_ptr<ProcessRunner> processes;
  HostFs hostFs;
  // The local computer's name; empty: localComputerName().
  std::function<std::string()> hostName;
  // Where the private staging folders go; empty: SqlStagingFolder::defaultRoot().
  std::filesystem::path stagingRoot;
  // Each destination's pack writer (spool folder, memory threshold).
  PackWriterIsolateOptions packWriter;
  StoreLockOptions storeLock;
  // Test seam: called with each .bak once it is written, before it is read.
  std::function<void(const std::filesystem::path&)> afterDump;
};

// How the run ended on one destination: a result, or the error a single-
// destination run would have raised (the caller reports it for that
// destination).
struct SqlDestinationOutcome {
  std::optional<RunnerResult> result;
  std::exception_ptr error;
  std::string errorText;  // the error's text when `error` is set
};

class SqlBackupRunner {
 public:
  using ProgressCallback = std::function<void(const SqlBackupProgress&)>;

  // `destinations` in the set's order, at least one.
  SqlBackupRunner(BackupSet backupSet, std::string userId, std::vector<SqlBackupDestination> destinations,
                  int streamConcurrency, SqlBackupRunnerOptions options = {});

  // One outcome per destination, in order. Raises (after logging "run
  // aborted: <error>") what fails the whole run before any destination is
  // touched: an unsupported sql_backup_type or auth_mode, a SQL login missing
  // from the vault, a connection target on another machine, a failing
  // enumeration ("Could not list the databases of SQL Server instance
  // "<target>": <reason>").
  std::vector<SqlDestinationOutcome> runAll(const ProgressCallback& onProgress,
                                            std::optional<CancellationToken> cancelToken = std::nullopt);

  // The run of a one-destination runner: its result, or its error raised.
  RunnerResult run(const ProgressCallback& onProgress, std::optional<CancellationToken> cancelToken = std::nullopt);

 private:
  BackupSet backupSet_;
  std::string userId_;
  std::vector<SqlBackupDestination> destinations_;
  int streamConcurrency_;
  SqlBackupRunnerOptions options_;
};

}  // namespace corvane
