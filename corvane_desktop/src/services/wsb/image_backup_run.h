#pragma once
// One run of an image or System State backup to one destination, shared by
// BmrBackupRunner and SystemStateBackupRunner (which differ only in what the
// kind below tells): prechecks, staging, wbadmin, the version identifier,
// enumeration of the WindowsImageBackup tree, streaming every file through
// the chunk pipeline into the run's one pack, the index, the key marker and
// the manifest, with progress, clean-up and cancellation.
//
// Like the file runner, a run:
//  - holds the set's shared store lock from before its catalog load until
//    its manifest is written, so no chunk cleanup deletes a pack it
//    deduplicates against, and writes no manifest when the lock lapsed;
//  - deduplicates only against packs stored under its own key tag (and
//    chunks it appended itself), and stores the key marker beside its pack;
//  - builds the pack as one file (beside its final place when the
//    destination offers one, else in the spool folder) and streams each
//    image from disk in content-defined chunks: no image is held whole;
//  - refuses to store plaintext into a set whose newest manifest on this
//    destination is encrypted when it holds no data key.
// Beyond the plain algorithm it stages on a fixed volume that is neither
// critical nor imaged, has room and holds no WindowsImageBackup yet, in a
// private folder; marks the tree wbadmin writes at that volume's root as its
// own until it is moved in, so a run killed meanwhile leaves a tree the next
// run removes (staging_leftovers.h); makes copy backups (no "-vssFull"); reads the version
// identifier strictly; and refuses to store a tree holding a path a restore
// would refuse.
//
// Threads: run() blocks its caller; the streaming pipeline and the pack
// writer run in workers of their own; onProgress is called from the run's
// threads, one call at a time. Memory: the pipeline's few read blocks and
// the pack writer's window, whatever the images' sizes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "runtime/run_log_format.h"
#include "services/catalog/runner_result.h"
#include "services/storage/backup_backend.h"
#include "services/wsb/image_backup_progress.h"

namespace corvane {

class RunLogger;

struct ProducedFile {
  std::string path;          // host path of the file
  std::string relativePath;  // "WindowsImageBackup/..."
  std::int64_t sizeBytes = 0;
};

// What tells the two runners apart.
struct ImageBackupKind {
  std::string type;            // "bmr" or "sysstate": manifest type and staging folder
  std::string wbadminVerb;     // "backup" or "systemstatebackup"
  std::string elevationMessage;
  std::string noVersionHint;   // the sentence after "...WindowsImageBackup tree. "
  // Image only: the volumes, critical volumes and image format of the set.
  bool imagesVolumes = false;
  // The volumes the backup includes: a recovery needs a virtual disk of each.
  std::size_t includedVolumes = 1;
  // The fields of the "start" phase after set_name, destination and
  // computer_name.
  PhaseFields startFields;
  // The kind's own prechecks after elevation: a refusal message ends the run.
  std::function<std::optional<std::string>(RunLogger&)> precheck;
  // The drives the staging volume may not be (besides the critical ones).
  std::function<std::vector<std::string>()> excludedDrives;
  // Room the staging volume needs, given the detected volumes' used bytes.
  std::function<std::int64_t(const std::vector<std::pair<std::string, std::int64_t>>&)> requiredBytes;
  // wbadmin's arguments after "start <verb>" and "-backupTarget:<V>:".
  std::vector<std::string> wbadminArgs;
  // Runs before wbadmin (System State: logs the VSS writers).
  std::function<void(RunLogger&)> beforeWbadmin;
  // The manifest's kind-specific keys: given the version id and computer
  // name, the keys that follow "computer_name" (files are placed as the
  // kind says: before or after them).
  std::function<nlohmann::ordered_json(const std::string& versionId, const std::string& computer)> keysBeforeFiles;
  std::function<nlohmann::ordered_json(const std::string& versionId, const std::string& computer)> keysAfterFiles;
};

RunnerResult runImageBackup(const ImageBackupKind& kind, const BackupSet& set, const std::string& userId,
                            const std::shared_ptr<BackupBackend>& backend, int streamConcurrency,
                            const ImageBackupOptions& options, const CancellationToken& cancelToken,
                            const std::function<void(const ImageBackupProgress&)>& onProgress);

// The computer name: COMPUTERNAME, else the host name.
std::string wsbComputerName();
// SystemDrive trimmed, "C:" when absent or empty.
std::string wsbSystemDrive();

}  // namespace corvane
