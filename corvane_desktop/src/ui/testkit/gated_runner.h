#pragma once
// A backup runner for window tests that holds its run open: it reports 42 %
// of the set's bytes, then waits (on its worker) until the test opens the
// gate or the run is cancelled; a cancelled run ends the way a cancelled
// file run does. Used with a ThreadExecutor, so a backup of the window is
// "running" across test steps. Any thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "services/jobs/runner_factory.h"

namespace corvane::ui::testing {

struct RunGate {
  std::atomic<bool> open{false};
  std::atomic<int> started{0};
};

inline RunnerKind gatedFileRunner(std::shared_ptr<RunGate> gate) {
  RunnerKind kind;
  kind.backupType = "file";
  kind.runOne = [gate](const RunnerRequest& request, std::shared_ptr<BackupBackend>) {
    RunnerResult result;
    result.startedAt = IsoTime::localNow();
    ++gate->started;
    RunnerProgress progress;
    progress.phase = "uploading";
    progress.totalBytes = 100;
    progress.bytesProcessed = 42;
    progress.totalFiles = 10;
    progress.filesProcessed = 4;
    if (request.onProgress) request.onProgress(progress);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gate->open && std::chrono::steady_clock::now() < deadline) {
      if (request.cancelToken) request.cancelToken->throwIfCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.success = true;
    result.completedAt = IsoTime::localNow();
    return result;
  };
  return kind;
}

}  // namespace corvane::ui::testing
