#pragma once
// BmrBackupRunner: one bare-metal-recovery backup of a set of type "bmr" to
// one destination. wbadmin writes a system image of the set's volumes (and
// every critical volume) to a staging volume; every file of the produced
// WindowsImageBackup tree is streamed into the chunk store in
// content-defined chunks, so unchanged regions of a new image are not stored
// again; the "bmr" manifest is written last and the staging folder removed.
//
// Type metadata read: "volumes" and "critical_volumes" (lists of "X:",
// trimmed, empties dropped; every critical volume must be selected) and
// "image_format" ("wbadmin_vhdx" when absent). The run itself is shared with
// SystemStateBackupRunner (image_backup_run.h, which tells what it promises,
// its threads and memory). run() returns a result for a refused precheck and
// for a cancellation and raises every other failure after its clean-up.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/runner_result.h"
#include "services/storage/backup_backend.h"
#include "services/wsb/image_backup_progress.h"

namespace corvane {

class BmrBackupRunner {
 public:
  BmrBackupRunner(std::string userId, BackupSet backupSet, std::shared_ptr<BackupBackend> backend,
                  int streamConcurrency, ImageBackupOptions options = {});

  RunnerResult run(const CancellationToken& cancelToken,
                   const std::function<void(const BmrBackupProgress&)>& onProgress = {});

  // The set's "volumes" or "critical_volumes": strings trimmed, empties and
  // other values dropped.
  static std::vector<std::string> volumeList(const BackupSet& set, const char* key);

 private:
  std::string userId_;
  BackupSet backupSet_;
  std::shared_ptr<BackupBackend> backend_;
  int streamConcurrency_;
  ImageBackupOptions options_;
};

}  // namespace corvane
