// The runner entry of Hyper-V sets: before any destination, the VMs the set
// names (type metadata "vm_ids") are taken from a fresh enumeration; then one
// HypervBackupRunner per destination (chain cap 7), its progress converted to
// the common record.

#include <algorithm>
#include <sstream>

#include "services/host/process_runner.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/jobs/runner_factory.h"

namespace corvane {

namespace {

std::vector<std::string> vmIdsOf(const BackupSet& set) {
  std::vector<std::string> ids;
  const std::optional<Json>& meta = set.typeMetadata();
  if (!meta || !meta->is_object() || !meta->contains("vm_ids") || !(*meta)["vm_ids"].is_array()) return ids;
  for (const Json& v : (*meta)["vm_ids"]) {
    if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  return ids;
}

}  // namespace

RunnerKind hypervRunnerKind(std::shared_ptr<ProcessRunner> processes) {
  RunnerKind kind;
  kind.backupType = "hyperv";
  kind.prepare = [processes](const BackupSet& set) {
    std::ostringstream diag;
    const std::vector<HypervVmInfo> all = HypervDetectionService(*processes, diag).enumerateVMs();
    const std::vector<std::string> wanted = vmIdsOf(set);
    std::vector<HypervVmInfo> chosen;
    for (const HypervVmInfo& vm : all) {
      if (std::find(wanted.begin(), wanted.end(), vm.id) != wanted.end()) chosen.push_back(vm);
    }
    PrepareOutcome outcome;
    if (chosen.empty()) {
      outcome.refusal = "No matching VMs found for this backup set";
    } else {
      outcome.prepared = chosen;
    }
    return outcome;
  };
  kind.runOne = [processes](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
    const auto* vms = std::any_cast<std::vector<HypervVmInfo>>(&request.prepared);
    HypervBackupOptions options;
    options.processRunner = processes.get();
    if (request.destination) options.destinationId = destinationStoredId(request.destination->destination());
    HypervBackupRunner runner(request.userId, *request.set, std::move(backend), vms ? *vms : std::vector<HypervVmInfo>{},
                              7, request.streamConcurrency, request.diskParallelism, options);
    const auto onProgress = request.onProgress;
    return runner.run(HypervBackupRunner::requestedKindFor(*request.set), request.cancelToken.value_or(CancellationToken()),
                      [onProgress](const HypervBackupProgress& p) {
                        if (onProgress) onProgress(p.toRunnerProgress());
                      });
  };
  return kind;
}

}  // namespace corvane
