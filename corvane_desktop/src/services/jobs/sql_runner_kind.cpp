// The runner entry of SQL Server sets ("sql"): one SqlBackupRunner for every
// destination of the set at once, so each database is dumped once per run
// and streamed to every destination. A destination whose part of the run
// failed gets a failed result named by its label, as a destination whose
// runner raised does.

#include <algorithm>

#include "services/jobs/merged_result.h"
#include "services/jobs/runner_factory.h"
#include "services/sql/sql_backup_runner.h"

namespace corvane {

RunnerKind sqlRunnerKind(std::shared_ptr<ProcessRunner> processes) {
  RunnerKind kind;
  kind.backupType = "sql";
  kind.runAll = [processes](const RunnerRequest& request, const std::vector<DestinationTarget>& targets) {
    std::vector<SqlBackupDestination> destinations;
    int streams = 1;
    for (const DestinationTarget& t : targets) {
      destinations.push_back(SqlBackupDestination{t.label, t.backend});
      streams = std::max(streams, t.streamConcurrency);
    }
    SqlBackupRunnerOptions options;
    options.processes = processes;
    SqlBackupRunner runner(*request.set, request.userId, std::move(destinations), streams, std::move(options));
    // The run's progress is every destination's progress.
    std::vector<std::function<void(const RunnerProgress&)>> sinks;
    for (const DestinationTarget& t : targets) {
      if (t.onProgress) sinks.push_back(t.onProgress);
    }
    if (sinks.empty() && request.onProgress) sinks.push_back(request.onProgress);
    const std::vector<SqlDestinationOutcome> outcomes = runner.runAll(
        [&sinks](const SqlBackupProgress& p) {
          const RunnerProgress common = p.toRunnerProgress();
          for (const auto& sink : sinks) sink(common);
        },
        request.cancelToken);
    std::vector<RunnerResult> results;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].result) {
        results.push_back(*outcomes[i].result);
      } else {
        results.push_back(failedRunnerResult(targets[i].label + ": " + outcomes[i].errorText));
      }
    }
    return results;
  };
  return kind;
}

}  // namespace corvane
