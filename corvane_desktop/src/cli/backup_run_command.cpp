// `backup start <set-name>`: the header, then the run through the
// BackupOrchestrator (the set's run lease, one run per destination with the
// progress line, a result per destination and the clean-up lines), then the
// summary; the orchestrator records the set's last run. Counts name what they
// count (files, VMs, databases); a destination that failed lists each failed
// item with its reason. In JSON mode the lines go to standard error and the
// outcome is one JSON document on standard output.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/interrupt_watcher.h"
#include "cli/item_counts.h"
#include "cli/progress_line.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "services/catalog/run_pack_store.h"
#include "services/jobs/set_run_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/orchestration/backup_orchestrator.h"
#include "services/orchestration/run_lease.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "services/sql/sql_staging_folder.h"
#include "services/sync/account_set_row.h"

namespace corvane {

namespace {

// A name or message shown in one line of text: its line feeds and bidi
// controls as escapes, so it can neither forge a line of its own (a "✓"
// line) nor reorder the line it is in.
std::string oneLine(const std::string& text) { return oneLineText(text); }

std::string typeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return text;
  } catch (...) {
    return "unknown";
  }
}

// Items not stored because the store cannot hold their names: reported
// skipped with the reason (other skipped items carry none).
std::vector<const FileReport*> skippedNames(const RunnerResult& result) {
  std::vector<const FileReport*> out;
  for (const FileReport& f : result.files) {
    if (f.status == FileStatus::skipped && f.error) out.push_back(&f);
  }
  return out;
}

std::vector<const FileReport*> failedItems(const RunnerResult& result) {
  std::vector<const FileReport*> out;
  for (const FileReport& f : result.files) {
    if (f.status == FileStatus::failed) out.push_back(&f);
  }
  return out;
}

// The warning of a destination whose run stored its point but must not be
// called a plain success.
std::optional<std::string> warningOf(const RunnerResult& result) {
  if (!result.success || !result.warning) return std::nullopt;
  return result.errorMessage;
}

// One destination's outcome in the JSON document.
Json destinationJson(const DestinationRun& run, const std::string& backupType) {
  Json failed = Json::array();
  for (const FileReport* f : failedItems(run.result)) {
    failed.push_back(Json{{"name", f->path}, {"error", f->error ? Json(*f->error) : Json()}});
  }
  std::optional<std::string> error = run.error ? std::optional<std::string>(exceptionText(run.error))
                                               : run.result.errorMessage;
  Json skipped = Json::array();
  for (const FileReport* f : skippedNames(run.result)) skipped.push_back(Json{{"name", f->path}, {"reason", *f->error}});
  // What the clean-up after the run mended and says (an index it rebuilt
  // from its pack).
  Json cleanupWarnings = Json::array();
  if (run.cleanup) {
    for (const std::string& warning : run.cleanup->warnings) cleanupWarnings.push_back(warning);
    if (run.cleanup->gc) {
      for (const std::string& warning : run.cleanup->gc->warnings) cleanupWarnings.push_back(warning);
    }
  }
  // Items left behind fail the destination, as they fail the run.
  return Json{{"destination", run.label},
              {"success", run.succeeded() && failedItems(run.result).empty()},
              {"skipped_items", skipped},
              {"items_processed", run.result.filesProcessed},
              {"item_kind", itemNoun(backupType, 2)},
              {"bytes_uploaded", run.result.bytesUploaded},
              {"manifest_key", run.result.manifestKey.empty() ? Json() : Json(run.result.manifestKey)},
              {"error", error ? Json(*error) : Json()},
              {"warning", warningOf(run.result) ? Json(*warningOf(run.result)) : Json()},
              {"cleanup_warnings", cleanupWarnings},
              {"failed_items", failed}};
}

// A full destination is a plain fact for the user to act on, not an exception.
bool isOutOfSpace(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OutOfSpaceError&) {
    return true;
  } catch (...) {
    return false;
  }
}

class TerminalObserver : public SetRunObserver {
 public:
  TerminalObserver(std::ostream& out, std::string backupType, CancellationToken token)
      : out_(out), line_(out), backupType_(std::move(backupType)), token_(std::move(token)) {}

  void destinationStarting(std::size_t i, std::size_t n, const DestinationRun& run) override {
    out_ << "→ Destination " << i + 1 << '/' << n << ": " << oneLine(run.backendName)
         << (run.localPath ? " (" + oneLine(*run.localPath) + ")" : "") << '\n'
         << std::flush;
  }

  void progress(std::size_t, std::size_t, const RunnerProgress& p) override {
    last_ = p;
    line_.update([&] {
      return "  " + ProgressLine::percent(p.bytesProcessed, p.totalBytes) + "  " + std::to_string(p.filesProcessed) +
             "/" + std::to_string(p.totalFiles) + " " + itemNoun(backupType_, p.totalFiles) + "  " +
             megabytes(p.bytesProcessed) + " / " + megabytes(p.totalBytes) + " MB  [" + p.phase + "]   ";
    });
  }

  void destinationFinished(const DestinationRun& run) override {
    line_.clear();
    if (run.error) {
      out_ << "  ✗ " << (isOutOfSpace(run.error) ? "" : "Exception: ") << oneLine(exceptionText(run.error)) << '\n';
      const char* debug = std::getenv("DEBUG");
      if (debug && std::string(debug) == "1") {
        // No stack trace survives a C++ exception; the type is what there is.
        out_ << "    (exception type: " << typeName(run.error) << "; the run log has the details"
             << (run.result.logPath.empty() ? "" : ": " + oneLine(run.result.logPath)) << ")\n";
      }
    } else if (run.result.success) {
      // A run that left items behind failed: its line carries no ✓, and
      // its restore point holds only what was backed up.
      const std::int64_t failed = run.result.count(FileStatus::failed);
      if (failed > 0) {
        out_ << "  ✗ " << itemCountText(backupType_, failed) << " could not be backed up"
             << (run.result.errorMessage ? ": " + oneLine(*run.result.errorMessage) : "") << '\n'
             << "    ";
      } else {
        // A run that stored its point with a warning carries no ✓ either.
        out_ << (run.result.warning ? "  ⚠ " : "  ✓ ");
      }
      out_ << itemCountText(backupType_, run.result.filesProcessed) << ", " << megabytes(run.result.bytesUploaded)
           << " MB uploaded in " << seconds(run.elapsedMs) << "s\n"
           << "    manifest: " << oneLine(run.result.manifestKey)
           << (failed > 0 ? " (holds the " + itemNoun(backupType_, 2) + " that were backed up)" : "") << '\n';
      if (failed == 0 && run.result.errorMessage) out_ << "  ⚠ " << oneLine(*run.result.errorMessage) << '\n';
    } else if (token_.isCancelled()) {
      // What the interrupt stopped, in the run's own terms.
      out_ << "  ✗ Stopped: the backup to " << oneLine(run.label) << " was cancelled";
      if (last_) {
        out_ << " while " << phaseText(last_->phase) << " (" << last_->filesProcessed << '/' << last_->totalFiles
             << ' ' << itemNoun(backupType_, last_->totalFiles) << ", " << megabytes(last_->bytesUploaded)
             << " MB uploaded)";
      }
      out_ << "; no restore point of this run was written there\n";
    } else {
      printFailure(run.result);
    }
    last_.reset();
    out_ << std::flush;
  }

  void cleanupFinished(const DestinationRun&, const CleanupReport& r) override {
    if (r.pruneError) {
      out_ << "  ↳ retention exception (ignored): " << oneLine(exceptionText(r.pruneError)) << '\n';
    } else if (r.prune) {
      if (r.prune->deleted > 0)
        out_ << "  ↳ retention: pruned " << r.prune->deleted << " old manifest(s) [" << r.pruneMs << "ms]\n";
      if (!r.prune->earlierKeyKept.empty()) {
        out_ << "  ↳ retention: kept " << r.prune->earlierKeyKept.size()
             << " restore point(s) encrypted under an earlier key that this machine no longer has\n";
      }
      if (r.prune->error) out_ << "  ↳ retention: " << oneLine(*r.prune->error) << '\n';
    }
    // Restore points kept because the store lacks their data.
    for (const std::string& warning : r.warnings) out_ << "  ⚠ " << oneLine(warning) << '\n';
    if (r.gcError) {
      out_ << "  ↳ chunk-gc exception (ignored): " << oneLine(exceptionText(r.gcError)) << '\n';
    } else if (r.gc) {
      // The collector reports a skipped sweep as an error with the count of
      // unreadable manifests.
      const bool skipped = r.gc->packsDeleted == 0 && r.gc->unreadable > 0 && r.gc->error;
      if (r.gc->packsDeleted > 0) {
        out_ << "  ↳ chunk-gc: deleted " << r.gc->packsDeleted << " pack(s), kept " << r.gc->packsRetainedChunks
             << " [" << r.gcMs << "ms]\n";
      } else if (skipped) {
        // A locked key is a likely reason only where encryption is set up
        // and not unlocked; elsewhere the manifests are damaged or foreign.
        EncryptionKeyService& keys = EncryptionKeyService::instance();
        const bool locked = keys.isConfigured() && !keys.isUnlocked();
        out_ << "  ↳ chunk-gc: skipped sweep — " << r.gc->unreadable << " unreadable manifest(s)"
             << (locked ? " (encryption locked?)" : "") << '\n';
      }
      if (r.gc->error && !skipped) out_ << "  ↳ chunk-gc: " << oneLine(*r.gc->error) << '\n';
      // An index the collection found damaged and rebuilt from its pack.
      for (const std::string& warning : r.gc->warnings) out_ << "  ⚠ " << oneLine(warning) << '\n';
    }
    out_ << std::flush;
  }

 private:
  // A run that did not succeed: each failed item with its reason when the
  // runner gave one, else the run's error; and, when it still stored a
  // restore point, where (it holds the items that were backed up).
  void printFailure(const RunnerResult& result) {
    const std::vector<const FileReport*> items = failedItems(result);
    const bool reasons =
        std::any_of(items.begin(), items.end(), [](const FileReport* f) { return f->error.has_value(); });
    if (!reasons) {
      out_ << "  ✗ Failed: " << oneLine(result.errorMessage.value_or("unknown")) << '\n';
    } else {
      out_ << "  ✗ Failed: " << itemCountText(backupType_, static_cast<std::int64_t>(items.size()))
           << " could not be backed up\n";
      for (const FileReport* f : items) {
        out_ << "    ✗ " << oneLine(f->path) << ": " << oneLine(f->error.value_or("failed (see the run log)")) << '\n';
      }
    }
    if (!result.manifestKey.empty()) {
      out_ << "    manifest: " << oneLine(result.manifestKey) << " (holds the " << itemNoun(backupType_, 2)
           << " that were backed up)\n";
    }
  }

  // "uploading" -> "uploading", "scanning" -> "scanning files", ...
  static std::string phaseText(const std::string& phase) {
    if (phase == "scanning") return "scanning files";
    if (phase == "finalizing") return "finishing the restore point";
    if (phase == "waiting") return "waiting for the store";
    return phase.empty() ? "running" : phase;
  }

  std::ostream& out_;
  ProgressLine line_;
  std::string backupType_;
  CancellationToken token_;
  std::optional<RunnerProgress> last_;  // the destination's last progress
};

// Destinations whose run stored its point with a warning.
std::int64_t warnedDestinations(const SetRunResult& result) {
  return std::count_if(result.destinations.begin(), result.destinations.end(),
                       [](const DestinationRun& d) { return d.succeeded() && warningOf(d.result).has_value(); });
}

// Items skipped for their names over every destination, each counted once
// per destination it was skipped on.
std::int64_t skippedNameCount(const SetRunResult& result) {
  std::int64_t count = 0;
  for (const DestinationRun& d : result.destinations) count += static_cast<std::int64_t>(skippedNames(d.result).size());
  return count;
}

}  // namespace

int runBackupSetCli(CliContext& ctx, const BackupSet& set, bool writeJobRow) {
  // Before anything is printed; the orchestrator would refuse it too.
  const AppSettings settings = ctx.reloadSettings();
  if (set.ownedByAnotherDevice()) {
    errorOut(ctx, remoteMirrorRefusal(set));
    return 1;
  }
  const int parallelism =
      SetRunService::fileWorkerParallelism(settings.backupParallelism, std::thread::hardware_concurrency());

  // In JSON mode standard output carries the run's JSON summary alone; the
  // lines a person follows (header, progress, results) go to standard error.
  std::ostream& out = ctx.json() ? std::cerr : ctx.out();
  std::string sources;
  for (const auto& p : set.includePaths()) sources += (sources.empty() ? "" : ", ") + oneLine(p);
  out << "Starting backup: " << oneLine(set.name()) << '\n'
      << "  Type:        " << backupTypeLabel(set.backupType()) << '\n'
      << "  Source(s):   " << sources << '\n';
  for (const DestinationConfig& d : set.destinations())
    out << "  Destination: " << destinationLabel(d.destination()) << pathSuffix(d) << '\n';
  out << "  Parallelism: " << parallelism << "\n\n" << std::flush;

  // The runner of the set's type; a type this build has no runner for ends
  // here with "No runner for backup type <type>".
  const RunnerFactory runners = defaultRunnerFactory();
  if (!runners.find(set.backupType())) {
    errorOut(ctx, noRunnerMessage(set.backupType()));
    return 1;
  }

  // The run goes the orchestrator's road: the set's run lease (one run of a
  // set on the machine), the runner per destination with clean-up, the last
  // run recorded in the set's row as it is now. The command line posts no
  // report, and writes a job row only when its caller asks for one.
  CancellationToken token;
  TerminalObserver observer(out, set.backupType(), token);
  std::exception_ptr refusal;
  std::optional<RunOutcome> outcome;
  {
    // Before any thread starts, so that every thread inherits the blocked signals.
    // A second signal ends the process at once: a SQL Server run's staged
    // .bak files (databases in clear) go first.
    InterruptWatcher interrupts(token, "the backup of \"" + set.name() + "\" and its transfers",
                                [] { SqlStagingFolder::removeEveryLive(); });
    runtime::ThreadExecutor executor(2);
    runtime::ThreadLoop loop;
    OrchestratorOptions options;
    options.leaseOwner = RunLease::ownerFor("cli");
    options.writesJobRows = writeJobRow;
    options.sendsReports = false;
    options.tracksJobs = false;
    options.keys = &ctx.keys();
    // Signed in: the account is asked who runs the set before anything is stored.
    if (ctx.hasApi() && ctx.settings().isLoggedIn()) options.accountOwner = accountOwnerLookThrough(&ctx.api());
    OrchestratorSeams hooks;
    hooks.observer = &observer;
    BackupOrchestrator orchestrator(loop, runtime::SystemClock::instance(), executor, ctx.db(), runners, nullptr,
                                    options, hooks);
    bool done = false;
    orchestrator.runBackup(
        set,
        [&](const BackupJob*, std::exception_ptr e) {
          if (!e) return;
          refusal = e;
          done = true;
        },
        [&](RunOutcome&& o) {
          outcome = std::move(o);
          done = true;
        },
        token);
    loop.runUntil([&] { return done; });
  }
  if (refusal) {
    // "Backup set "<name>" is already running in another process".
    errorOut(ctx, exceptionWhat(refusal));
    return 1;
  }
  if (outcome->job.status() == "cancelled") {
    // Stopped by Ctrl+C or SIGTERM: the run's row says "cancelled", and so
    // does the exit status (130, as for a shell's interrupted command).
    if (ctx.json() && outcome->run) {
      Json destinations = Json::array();
      for (const DestinationRun& d : outcome->run->destinations) {
        destinations.push_back(destinationJson(d, set.backupType()));
      }
      output(ctx, Json{{"set", set.name()},
                       {"backup_type", set.backupType()},
                       {"status", outcome->job.status()},
                       {"success", false},
                       {"destinations", destinations}});
    }
    if (ctx.json() && !outcome->run) errorOut(ctx, "Backup of \"" + set.name() + "\" cancelled");
    out << "\n✗ Backup of \"" << oneLine(set.name()) << "\" cancelled after " << outcome->job.durationSeconds()
        << "s: the interrupt stopped its transfers; nothing partial was stored under a final name\n"
        << std::flush;
    return 130;
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->run) {
    errorOut(ctx, outcome->job.errorMessage().value_or("Backup failed"));
    return 1;
  }
  const SetRunResult& result = *outcome->run;

  const int failures = result.failedDestinations();
  const std::int64_t failedFiles = result.failedFiles();
  const std::size_t n = result.destinations.size();
  out << '\n';
  if (outcome->recordError) {
    // The store holds the run, but this machine has no record of it: not a
    // success, and the reason is named.
    out << "✗ Backup of \"" << oneLine(set.name()) << "\" failed after " << seconds(result.elapsedMs) << "s. "
        << oneLine(outcome->recordErrorText()) << '\n';
  } else if (failures == 0 && failedFiles == 0 && skippedNameCount(result) > 0) {
    const std::int64_t skippedCount = skippedNameCount(result);
    out << "⚠ Backup complete in " << seconds(result.elapsedMs) << "s (" << n << " destination" << plural(n)
        << "), but " << skippedCount << ' ' << itemNoun(set.backupType(), skippedCount)
        << " skipped: the store cannot hold their names (exit code " << kExitSkippedNames << ")\n";
  } else if (failures == 0 && failedFiles == 0 && warnedDestinations(result) > 0) {
    const std::int64_t warned = warnedDestinations(result);
    out << "⚠ Backup complete in " << seconds(result.elapsedMs) << "s (" << n << " destination" << plural(n)
        << "), with a warning for " << warned << " destination" << plural(warned) << " (exit code "
        << kExitBackupWarning << "): " << oneLine(result.merged.errorMessage.value_or("")) << '\n';
  } else if (failures == 0 && failedFiles == 0) {
    out << "✓ Backup complete in " << seconds(result.elapsedMs) << "s (" << n << " destination" << plural(n) << ")\n";
  } else if (failures == 0) {
    out << "✗ Backup finished with " << failedFiles << " failed " << itemNoun(set.backupType(), failedFiles) << " in "
        << seconds(result.elapsedMs) << "s (" << n << " destination" << plural(n) << "); the other "
        << itemNoun(set.backupType(), 2) << " are backed up\n";
  } else {
    out << "✗ Backup finished with " << failures << " destination failure" << plural(failures) << " in "
        << seconds(result.elapsedMs) << "s\n";
  }
  out << std::flush;

  const bool success = failures == 0 && failedFiles == 0 && !outcome->recordError;
  if (ctx.json()) {
    Json destinations = Json::array();
    for (const DestinationRun& d : result.destinations) destinations.push_back(destinationJson(d, set.backupType()));
    Json document{{"set", set.name()},
                  {"backup_type", set.backupType()},
                  {"status", outcome->recordError ? std::string("failed") : outcome->job.status()},
                  {"success", success},
                  {"elapsed_ms", result.elapsedMs},
                  {"destinations", destinations}};
    if (result.merged.warning && result.merged.errorMessage) document["warning"] = *result.merged.errorMessage;
    if (outcome->recordError) document["record_error"] = outcome->recordErrorText();
    output(ctx, document);
  }
  if (!success) return 1;
  if (skippedNameCount(result) > 0) return kExitSkippedNames;
  return warnedDestinations(result) > 0 ? kExitBackupWarning : 0;
}

}  // namespace corvane
