// The runner entry of Hyper-V sets: before any destination, the VMs the set
// names (type metadata "vm_ids") are taken from a fresh enumeration; a set
// none of whose VMs is on the host is refused, and the VMs it names that are
// gone go to every destination's run as failed items. Then one
// HypervBackupRunner per destination (chain cap 7), its progress converted
// to the common record.

#include <sstream>

#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/hyperv_backup/hyperv_set_vms.h"
#include "services/jobs/runner_factory.h"
#include "winhost/process_runner.h"

namespace corvane {

RunnerKind hypervRunnerKind(std::shared_ptr<ProcessRunner> processes) {
  RunnerKind kind;
  kind.backupType = "hyperv";
  kind.prepare = [processes](const BackupSet& set) {
    std::ostringstream diag;
    HypervSetVms selected = selectSetVms(set, HypervDetectionService(*processes, diag).enumerateVMs());
    PrepareOutcome outcome;
    if (selected.found.empty()) {
      // Named, so the user knows which VMs to look for.
      std::string gone;
      for (const std::string& name : selected.missing) gone += (gone.empty() ? "" : "; ") + vmNotFoundMessage(name);
      outcome.refusal = "No matching VMs found for this backup set" + (gone.empty() ? "" : " (" + gone + ")");
    } else {
      outcome.prepared = std::move(selected);
    }
    return outcome;
  };
  kind.runOne = [processes](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
    const auto* selected = std::any_cast<HypervSetVms>(&request.prepared);
    HypervBackupOptions options;
    options.processRunner = processes.get();
    if (request.destination) options.destinationId = destinationStoredId(request.destination->destination());
    if (selected) {
      options.missingVms = selected->missing;
      options.missingVmIds = selected->missingIds;
    }
    HypervBackupRunner runner(request.userId, *request.set, std::move(backend),
                              selected ? selected->found : std::vector<HypervVmInfo>{}, 7, request.streamConcurrency,
                              request.diskParallelism, options);
    const auto onProgress = request.onProgress;
    return runner.run(HypervBackupRunner::requestedKindFor(*request.set), request.cancelToken.value_or(CancellationToken()),
                      [onProgress](const HypervBackupProgress& p) {
                        if (onProgress) onProgress(p.toRunnerProgress());
                      });
  };
  return kind;
}

}  // namespace corvane
