/*
 * Maps a backup type to the entry that runs it, and gives the display texts and concurrency limits
 * of a run. defaultRunnerFactory fills the map through add; SetRunService::run looks the type up
 * with require and branches on whether runAll is set. The traits and limits do not consult the
 * map, so a new type needs an entry and, unless the file defaults suit it, a branch in
 * traitsForBackupType.
 */
#include "services/jobs/runner_factory.h"

#include "common/errors.h"
#include "services/backup/real_backup_runner.h"
#include "winhost/process_runner.h"

namespace corvane {

void RunnerFactory::add(RunnerKind kind) {
  // Equal emptiness means both or neither are set; the throw comes before the map is touched, so
  // an existing entry survives.
  if (static_cast<bool>(kind.runOne) == static_cast<bool>(kind.runAll)) {
    throw InvalidArgumentError("RunnerFactory: the runner of \"" + kind.backupType +
                               "\" needs exactly one of runOne and runAll");
  }
  // The key is a copy, so the stored entry keeps its own backupType when kind is moved.
  std::string type = kind.backupType;
  kinds_.insert_or_assign(std::move(type), std::move(kind));
}

const RunnerKind* RunnerFactory::find(const std::string& backupType) const {
  auto it = kinds_.find(backupType);
  // Points into the map, so it is valid as long as the factory and this entry exist.
  return it == kinds_.end() ? nullptr : &it->second;
}

const RunnerKind& RunnerFactory::require(const std::string& backupType) const {
  const RunnerKind* kind = find(backupType);
  if (!kind) throw StateError(noRunnerMessage(backupType));
  return *kind;
}

std::vector<std::string> RunnerFactory::types() const {
  std::vector<std::string> out;
  for (const auto& [type, kind] : kinds_) out.push_back(type);
  return out;
}

std::string noRunnerMessage(const std::string& backupType) { return "No runner for backup type " + backupType; }

RunnerKind fileRunnerKind() {
  RunnerKind kind;
  kind.backupType = "file";
  kind.runOne = [](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
    // Dereferences request.set, which must not be null; the runner lives for this one call.
    RealBackupRunner runner(*request.set, request.userId, std::move(backend));
    return runner.run(request.onProgress, request.parallelism, request.cancelToken);
  };
  return kind;
}

RunnerFactory defaultRunnerFactory(std::shared_ptr<ProcessRunner> processes) {
  // One process runner is shared by the four server entries below.
  if (!processes) processes = std::make_shared<RealProcessRunner>();
  RunnerFactory factory;
  factory.add(fileRunnerKind());
  factory.add(bmrRunnerKind(processes));
  factory.add(systemStateRunnerKind(processes));
  factory.add(sqlRunnerKind(processes));
  factory.add(hypervRunnerKind(processes));
  return factory;
}

RunnerTraits traitsForBackupType(const std::string& backupType) {
  RunnerTraits t;
  auto server = [&](const char* tag, const char* title, const char* noun) {
    t.logTag = tag;
    t.successTitle = std::string(title) + " Backup Completed";
    t.failureTitle = std::string(title) + " Backup Failed";
    t.successNoun = noun;
    // Differs from the default, so a type without a branch below still shows the caption.
    t.finalizingShowsCaption = false;
  };
  if (backupType == "hyperv") {
    server("hyperv", "Hyper-V", "VMs backed up");
  } else if (backupType == "sql") {
    server("sql", "SQL", "databases backed up");
    t.percentFromItems = true;
  } else if (backupType == "sysstate") {
    server("sysstate", "System State", "files captured");
    t.percentFromItems = true;
  } else if (backupType == "bmr") {
    server("bmr", "BMR", "image files captured");
    t.percentFromItems = true;
  }
  return t;
}

int streamConcurrencyFor(BackupDestination kind, bool performanceMode) {
  const bool folder = kind == BackupDestination::localPc || kind == BackupDestination::networkPc;
  if (folder) return performanceMode ? 16 : 4;
  return performanceMode ? 4 : 1;
}

int diskParallelismFor(bool performanceMode) { return performanceMode ? 2 : 1; }

}  // namespace corvane
