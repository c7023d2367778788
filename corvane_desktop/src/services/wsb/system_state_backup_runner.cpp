/*
 * Describes a System State backup to the shared image backup code and lets that code do the run.
 * The differences from other image backups go into an ImageBackupKind: names, wbadmin arguments,
 * the staging space needed and callbacks that add manifest keys. One of its callbacks logs the VSS
 * writers before wbadmin starts, through the same process runner as the run itself.
 */
#include "services/wsb/system_state_backup_runner.h"

#include <optional>

#include "runtime/run_log.h"
#include "services/wsb/bmr_detection_service.h"
#include "services/wsb/image_backup_run.h"
#include "services/wsb/vssadmin_writers.h"
#include "winhost/process_runner.h"
#include "winhost/windows_tools.h"

namespace corvane {

SystemStateBackupRunner::SystemStateBackupRunner(std::string userId, BackupSet backupSet,
                                                 std::shared_ptr<BackupBackend> backend, int streamConcurrency,
                                                 ImageBackupOptions options)
    : userId_(std::move(userId)),
      backupSet_(std::move(backupSet)),
      backend_(std::move(backend)),
      streamConcurrency_(streamConcurrency),
      options_(std::move(options)) {}

// The listing is for diagnosis only. A program that can't start, a nonzero exit, output with no
// writers and a standard exception each end in a log line, so none of them stops the backup.
void SystemStateBackupRunner::logVssWriters(ProcessRunner& runner, RunLogger& log) {
  try {
    ProcessRequest request;
    request.program = windows_tools::kVssadmin;
    request.args = {"list", "writers"};
    const ProcessResult r = runner.run(request);
    if (!r.started()) {
      log.info("vss_writers_query_failed error=" + *r.startError);
      return;
    }
    if (r.exitCode != 0) {
      log.info("vss_writers_unavailable exit=" + std::to_string(r.exitCode));
      return;
    }
    const std::vector<VssWriter> writers = parseVssadminWriters(r.out);
    if (writers.empty()) {
      log.info("vss_writers_none_parsed");
      return;
    }
    log.phase("vss_writers", {{"count", static_cast<std::int64_t>(writers.size())},
                              {"writers", vssWritersSummary(writers)},
                              {"unstable_writers", unstableVssWriters(writers)}});
  } catch (const std::exception& e) {
    log.info(std::string("vss_writers_query_failed error=") + e.what());
  }
}

RunnerResult SystemStateBackupRunner::run(const CancellationToken& cancelToken,
                                          const std::function<void(const SystemStateBackupProgress&)>& onProgress) {
  // Stays an empty object when the metadata is absent or has another type, so "roles_captured" is
  // an object in either case.
  Json roles = Json::object();
  if (const std::optional<Json>& meta = backupSet_.typeMetadata();
      meta && meta->is_object() && meta->contains("roles_detected") && (*meta)["roles_detected"].is_object()) {
    roles = (*meta)["roles_detected"];
  }
  // One runner for the writers' listing and the run: the caller's, or real
  // processes over the run's drive map.
  ImageBackupOptions options = options_;
  // Declared outside the condition because options keeps a pointer to it until the run returns.
  // The pointer goes into the local copy, as storing it in options_ would leave it dangling after
  // this call.
  std::optional<RealProcessRunner> ownRunner;
  if (!options.processRunner) options.processRunner = &ownRunner.emplace(options.hostFs ? *options.hostFs : HostFs());
  ProcessRunner& runner = *options.processRunner;

  ImageBackupKind kind;
  kind.type = "sysstate";
  kind.wbadminVerb = "systemstatebackup";
  kind.elevationMessage =
      "wbadmin requires Administrator privileges. Run the agent as a service or relaunch elevated and try again.";
  kind.noVersionHint = "Restore will not be able to find this backup.";
  // The need is a fixed, configured amount; the callback ignores the list of sizes it is handed.
  const std::int64_t required = options_.systemStateStagingBytes;
  kind.requiredBytes = [required](const std::vector<std::pair<std::string, std::int64_t>>&) { return required; };
  kind.wbadminArgs = {"-quiet"};
  // This callback and the next refer to locals of this method, so they must not be kept beyond
  // runImageBackup.
  kind.beforeWbadmin = [&runner](RunLogger& log) { logVssWriters(runner, log); };
  kind.keysBeforeFiles = [&roles](const std::string&, const std::string&) {
    Json keys;
    keys["roles_captured"] = roles;
    return keys;
  };
  kind.keysAfterFiles = [](const std::string& versionId, const std::string& computer) {
    Json keys;
    keys["system_state_meta"] = Json{{"version_id", versionId}, {"computer_name", computer}};
    return keys;
  };
  // Passes the local options, which hold the chosen runner, and not options_, where it may be
  // unset.
  return runImageBackup(kind, backupSet_, userId_, backend_, streamConcurrency_, options, cancelToken, onProgress);
}

}  // namespace corvane
