#pragma once
// RunnerFactory: which backup runner runs a set, chosen by the set's backup
// type ("file", "hyperv", "sql", "sysstate", "bmr", ...). Every road that
// runs a set (the orchestrator of the window and the background runner, the
// command line's `backup start`) asks the one factory it was given; a type
// without an entry fails the run with "No runner for backup type <type>" and
// nothing falls back to the file runner.
//
// An entry runs in one of two ways:
//  - `runOne`: once per destination, in the set's order, with that
//    destination's backend (the file, Hyper-V, image and System State
//    runners);
//  - `runAll`: once for the whole set with every destination's backend at
//    once, answering one result per destination in the same order (a runner
//    that makes one database dump and stores it everywhere).
// An entry may also `prepare` a run before any destination is touched: it may
// refuse the run (a Hyper-V set whose machines are all gone) or hand state
// to the runner through RunnerRequest::prepared (the machines it selected).
//
// How a run of each type shows (notification texts, how progress becomes a
// percentage) is fixed by its type: traitsForBackupType.
//
// Building a factory is cheap; entries are plain functions and must be safe
// to call from any worker thread. A factory is read-only once a run uses it.
// The server runners start their child processes (PowerShell, wbadmin,
// sqlcmd, diskshadow, ...) through the ProcessRunner the factory hands each
// of them; nothing falls back to a process-wide runner, so two factories
// over two hosts (two drive maps) never share one.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/runner_progress.h"
#include "services/catalog/runner_result.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class ProcessRunner;

// What one runner call gets. For `runOne` the destination fields name the one
// destination; for `runAll` they are left at their defaults and every
// destination comes as a DestinationTarget.
struct RunnerRequest {
  const BackupSet* set = nullptr;
  std::string userId;                 // the storage prefix id
  int parallelism = 1;                // file workers
  int streamConcurrency = 1;          // chunk streams for this destination's kind
  int diskParallelism = 1;            // virtual disks read at once
  bool performanceMode = false;
  std::any prepared;                  // what the entry's prepare step produced
  std::size_t destinationIndex = 0;
  std::size_t destinationCount = 1;
  const DestinationConfig* destination = nullptr;
  std::function<void(const RunnerProgress&)> onProgress;
  std::optional<CancellationToken> cancelToken;
};

// One destination of a `runAll` call.
struct DestinationTarget {
  std::size_t index = 0;
  const DestinationConfig* destination = nullptr;
  std::shared_ptr<BackupBackend> backend;
  std::string label;                  // "<backend name>" or "<backend name> (<path>)"
  int streamConcurrency = 1;
  // Progress of this destination (the percent is placed in its share of the run).
  std::function<void(const RunnerProgress&)> onProgress;
};

struct PrepareOutcome {
  // Set: the run ends at once as failed with this text; no notification,
  // report or last-run change follows.
  std::optional<std::string> refusal;
  std::any prepared;
};

struct RunnerTraits {
  std::string logTag = "file";
  std::string successTitle = "Backup Completed";
  // "<set name>: <n> <successNoun>".
  std::string successNoun = "files uploaded";
  std::string failureTitle = "Backup Failed";
  // Progress percent: bytes only (file, Hyper-V), or bytes and, when no byte
  // total is known, items (SQL Server, System State, bare metal).
  bool percentFromItems = false;
  // A "finalizing" progress shows its caption as the live phase text.
  bool finalizingShowsCaption = true;
};

// The traits of a backup type: "file" (and every type not listed) as the
// defaults above; "hyperv" ("Hyper-V Backup Completed", "<n> VMs backed
// up"), "sql" ("SQL Backup Completed", "<n> databases backed up"),
// "sysstate" ("System State Backup Completed", "<n> files captured") and
// "bmr" ("BMR Backup Completed", "<n> image files captured"), each with its
// failure title; the last three count items when no byte total is known.
// Every type is reported to job tracking and shows the clean-up phases.
RunnerTraits traitsForBackupType(const std::string& backupType);

using RunOneFn = std::function<RunnerResult(const RunnerRequest& request, std::shared_ptr<BackupBackend> backend)>;
using RunAllFn = std::function<std::vector<RunnerResult>(const RunnerRequest& request,
                                                         const std::vector<DestinationTarget>& targets)>;
using PrepareFn = std::function<PrepareOutcome(const BackupSet& set)>;

struct RunnerKind {
  std::string backupType{};
  RunOneFn runOne{};    // exactly one of runOne and runAll is set
  RunAllFn runAll{};
  PrepareFn prepare{};  // optional
};

class RunnerFactory {
 public:
  // Adds or replaces the entry of kind.backupType. Raises InvalidArgumentError
  // when neither or both of runOne and runAll are set.
  void add(RunnerKind kind);
  // The entry of the type (compared exactly), or null.
  const RunnerKind* find(const std::string& backupType) const;
  // The entry, or StateError "No runner for backup type <type>".
  const RunnerKind& require(const std::string& backupType) const;
  std::vector<std::string> types() const;

 private:
  std::map<std::string, RunnerKind> kinds_;
};

// The message of a type without a runner.
std::string noRunnerMessage(const std::string& backupType);

// The file runner's entry (RealBackupRunner per destination).
RunnerKind fileRunnerKind();

// The server runners' entries, each starting its child processes through
// `processes` (never null).
// The bare-metal image and System State runners' entries (one runner per
// destination; image_runner_kinds.cpp).
RunnerKind bmrRunnerKind(std::shared_ptr<ProcessRunner> processes);
RunnerKind systemStateRunnerKind(std::shared_ptr<ProcessRunner> processes);
// The Hyper-V runner's entry (hyperv_runner_kind.cpp): the set's VMs chosen
// by id before any destination, one runner per destination.
RunnerKind hypervRunnerKind(std::shared_ptr<ProcessRunner> processes);

// The SQL Server runner's entry: one runner over every destination at once
// (sql_runner_kind.cpp).
RunnerKind sqlRunnerKind(std::shared_ptr<ProcessRunner> processes);

// Every runner of this build: the file runner and the server runners, these
// over `processes`; null: one RealProcessRunner of this factory's, over the
// host's drive map as CORVANE_HOST_ROOT gives it now.
RunnerFactory defaultRunnerFactory(std::shared_ptr<ProcessRunner> processes = nullptr);

// Chunk streams of a server runner: local and network folders 16 in
// performance mode, else 4; every other kind 4 in performance mode, else 1.
int streamConcurrencyFor(BackupDestination kind, bool performanceMode);
// Virtual disks read at once: 2 in performance mode, else 1.
int diskParallelismFor(bool performanceMode);

}  // namespace corvane
