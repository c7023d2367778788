// The runner entries of the bare-metal image ("bmr") and System State
// ("sysstate") sets: one runner per destination, its progress converted to
// the common record. Both start their child processes through the runner
// the factory hands them.

#include "services/jobs/runner_factory.h"
#include "services/wsb/bmr_backup_runner.h"
#include "services/wsb/system_state_backup_runner.h"

namespace corvane {

RunnerKind bmrRunnerKind(std::shared_ptr<ProcessRunner> processes) {
  RunnerKind kind;
  kind.backupType = "bmr";
  kind.runOne = [processes](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
    ImageBackupOptions options;
    options.processRunner = processes.get();
    BmrBackupRunner runner(request.userId, *request.set, std::move(backend), request.streamConcurrency, options);
    const auto onProgress = request.onProgress;
    return runner.run(request.cancelToken.value_or(CancellationToken()), [onProgress](const BmrBackupProgress& p) {
      if (onProgress) onProgress(p.toRunnerProgress());
    });
  };
  return kind;
}

RunnerKind systemStateRunnerKind(std::shared_ptr<ProcessRunner> processes) {
  RunnerKind kind;
  kind.backupType = "sysstate";
  kind.runOne = [processes](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
    ImageBackupOptions options;
    options.processRunner = processes.get();
    SystemStateBackupRunner runner(request.userId, *request.set, std::move(backend), request.streamConcurrency,
                                   options);
    const auto onProgress = request.onProgress;
    return runner.run(request.cancelToken.value_or(CancellationToken()),
                      [onProgress](const SystemStateBackupProgress& p) {
                        if (onProgress) onProgress(p.toRunnerProgress());
                      });
  };
  return kind;
}

}  // namespace corvane
