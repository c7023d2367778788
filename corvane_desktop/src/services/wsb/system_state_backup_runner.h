#pragma once
// SystemStateBackupRunner: one System State backup of a set of type
// "sysstate" to one destination. The VSS writers are logged, wbadmin writes
// the System State (boot files, registry, system files, COM+ registration,
// installed server roles) to a staging volume that is neither critical nor a
// source of the System State, and the produced WindowsImageBackup tree is
// streamed into the chunk store with a "sysstate" manifest.
//
// Type metadata read: "roles_detected" (copied into the manifest's
// "roles_captured"). The run is shared with BmrBackupRunner
// (image_backup_run.h tells what it promises, its threads and memory).

#include <functional>
#include <memory>
#include <string>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/runner_result.h"
#include "services/storage/backup_backend.h"
#include "services/wsb/image_backup_progress.h"

namespace corvane {

class ProcessRunner;
class RunLogger;

class SystemStateBackupRunner {
 public:
  SystemStateBackupRunner(std::string userId, BackupSet backupSet, std::shared_ptr<BackupBackend> backend,
                          int streamConcurrency, ImageBackupOptions options = {});

  RunnerResult run(const CancellationToken& cancelToken,
                   const std::function<void(const SystemStateBackupProgress&)>& onProgress = {});

  // Runs "vssadmin list writers" and logs what it finds; never fails.
  static void logVssWriters(ProcessRunner& runner, RunLogger& log);

 private:
  std::string userId_;
  BackupSet backupSet_;
  std::shared_ptr<BackupBackend> backend_;
  int streamConcurrency_;
  ImageBackupOptions options_;
};

}  // namespace corvane
