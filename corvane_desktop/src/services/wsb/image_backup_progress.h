#pragma once
// The progress record of the image and System State backup runners, and the
// options both take. Plain values; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/runner_progress.h"
#include "services/housekeeping/store_lock.h"

namespace corvane {

class EncryptionKeyService;
class ProcessRunner;
class HostFs;

// Phases: "precheck", "wbadmin", "enumerate", "uploading", "complete",
// "cleanup" (a run ended early goes straight to "cleanup").
struct ImageBackupProgress {
  std::string phase;
  std::string message;  // a fixed text of the phase, or the file being streamed
  std::int64_t fileIndex = 0;
  std::int64_t fileCount = 0;
  std::int64_t bytesDone = 0;
  std::int64_t totalBytes = 0;
  std::int64_t bytesUploaded = 0;
  std::int64_t elapsedMs = 0;
  std::int64_t transferRateBps = 0;
  std::int64_t estimatedRemainingMs = 0;

  // Field for field: fileIndex → filesProcessed, message → currentFile, ...
  RunnerProgress toRunnerProgress() const;
};
using BmrBackupProgress = ImageBackupProgress;
using SystemStateBackupProgress = ImageBackupProgress;

struct ImageBackupOptions {
  // Null: the process's key service, real child processes, the host's drive map.
  EncryptionKeyService* keys = nullptr;
  ProcessRunner* processRunner = nullptr;
  const HostFs* hostFs = nullptr;
  // Whether the process runs as an administrator; empty:
  // HypervDetectionService::isElevated over the process runner.
  std::function<bool()> isElevated;
  // The pack writer's settings (spool folder, memory threshold); the pack is
  // built as one file beside its final place or in the spool folder.
  PackWriterIsolateOptions packWriter;
  StoreLockOptions storeLock;
  // Room a System State backup needs on its staging volume.
  std::int64_t systemStateStagingBytes = std::int64_t{8} << 30;
};

}  // namespace corvane
