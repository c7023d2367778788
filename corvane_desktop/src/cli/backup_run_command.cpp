// `backup start <set-name>`: the header, then one run per destination
// through SetRunService with the progress line, a result per destination and
// the clean-up lines, then the summary; the set's last run is recorded.
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/interrupt_watcher.h"
#include "cli/progress_line.h"
#include "services/jobs/set_run_service.h"

namespace corvane {

namespace {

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

class TerminalObserver : public SetRunObserver {
 public:
  explicit TerminalObserver(std::ostream& out) : out_(out), line_(out) {}

  void destinationStarting(std::size_t i, std::size_t n, const DestinationRun& run) override {
    out_ << "→ Destination " << i + 1 << '/' << n << ": " << run.backendName
         << (run.localPath ? " (" + *run.localPath + ")" : "") << '\n'
         << std::flush;
  }

  void progress(std::size_t, std::size_t, const RunnerProgress& p) override {
    line_.update("  " + ProgressLine::percent(p.bytesProcessed, p.totalBytes) + "  " +
                 std::to_string(p.filesProcessed) + "/" + std::to_string(p.totalFiles) + " files  " +
                 megabytes(p.bytesProcessed) + " / " + megabytes(p.totalBytes) + " MB  [" + p.phase + "]   ");
  }

  void destinationFinished(const DestinationRun& run) override {
    line_.clear();
    if (run.error) {
      out_ << "  ✗ Exception: " << exceptionText(run.error) << '\n';
      const char* debug = std::getenv("DEBUG");
      if (debug && std::string(debug) == "1") {
        // No stack trace survives a C++ exception; the type is what there is.
        out_ << "    (exception type: " << typeName(run.error) << "; the run log has the details"
             << (run.result.logPath.empty() ? "" : ": " + run.result.logPath) << ")\n";
      }
    } else if (run.result.success) {
      out_ << "  ✓ " << run.result.filesProcessed << " files, " << megabytes(run.result.bytesUploaded)
           << " MB uploaded in " << seconds(run.elapsedMs) << "s\n"
           << "    manifest: " << run.result.manifestKey << '\n';
      const std::int64_t failed = run.result.count(FileStatus::failed);
      if (failed > 0) {
        out_ << "  ✗ " << failed << " file" << plural(failed) << " could not be backed up"
             << (run.result.errorMessage ? ": " + *run.result.errorMessage : "") << '\n';
      } else if (run.result.errorMessage) {
        out_ << "  ⚠ " << *run.result.errorMessage << '\n';
      }
    } else {
      out_ << "  ✗ Failed: " << run.result.errorMessage.value_or("unknown") << '\n';
    }
    out_ << std::flush;
  }

  void cleanupFinished(const DestinationRun&, const CleanupReport& r) override {
    if (r.pruneError) {
      out_ << "  ↳ retention exception (ignored): " << exceptionText(r.pruneError) << '\n';
    } else if (r.prune) {
      if (r.prune->deleted > 0)
        out_ << "  ↳ retention: pruned " << r.prune->deleted << " old manifest(s) [" << r.pruneMs << "ms]\n";
      if (r.prune->error) out_ << "  ↳ retention: " << *r.prune->error << '\n';
    }
    if (r.gcError) {
      out_ << "  ↳ chunk-gc exception (ignored): " << exceptionText(r.gcError) << '\n';
    } else if (r.gc) {
      // The collector reports a skipped sweep as an error with the count of
      // unreadable manifests.
      const bool skipped = r.gc->packsDeleted == 0 && r.gc->unreadable > 0 && r.gc->error;
      if (r.gc->packsDeleted > 0) {
        out_ << "  ↳ chunk-gc: deleted " << r.gc->packsDeleted << " pack(s), kept " << r.gc->packsRetainedChunks
             << " [" << r.gcMs << "ms]\n";
      } else if (skipped) {
        out_ << "  ↳ chunk-gc: skipped sweep — " << r.gc->unreadable
             << " unreadable manifest(s) (encryption locked?)\n";
      }
      if (r.gc->error && !skipped) out_ << "  ↳ chunk-gc: " << *r.gc->error << '\n';
    }
    out_ << std::flush;
  }

 private:
  std::ostream& out_;
  ProgressLine line_;
};

}  // namespace

int runBackupSetCli(CliContext& ctx, const BackupSet& set) {
  const AppSettings settings = ctx.reloadSettings();
  const std::string userId = settings.storagePrefixId();
  const int parallelism =
      SetRunService::fileWorkerParallelism(settings.backupParallelism, std::thread::hardware_concurrency());

  std::ostream& out = ctx.out();
  std::string sources;
  for (const auto& p : set.includePaths()) sources += (sources.empty() ? "" : ", ") + p;
  out << "Starting backup: " << set.name() << '\n'
      << "  Type:        " << backupTypeLabel(set.backupType()) << '\n'
      << "  Source(s):   " << sources << '\n';
  for (const DestinationConfig& d : set.destinations())
    out << "  Destination: " << destinationLabel(d.destination()) << pathSuffix(d) << '\n';
  out << "  Parallelism: " << parallelism << "\n\n" << std::flush;

  // The runner of the set's type; a type this build has no runner for ends
  // here with "No runner for backup type <type>".
  static const RunnerFactory runners = defaultRunnerFactory();
  if (!runners.find(set.backupType())) {
    errorOut(ctx, noRunnerMessage(set.backupType()));
    return 1;
  }

  SetRunOptions options;
  options.userId = userId;
  options.parallelism = parallelism;
  options.applicationMbps = settings.bandwidthLimitMbps;
  options.buildFailureEndsRun = true;
  options.runners = &runners;
  options.performanceMode = settings.backupPerformanceMode == "performance";
  CancellationToken token;
  options.cancelToken = token;
  TerminalObserver observer(out);
  SetRunResult result;
  {
    InterruptWatcher interrupts(token);
    result = SetRunService::run(set, options, &observer);
  }

  const int failures = result.failedDestinations();
  const std::int64_t failedFiles = result.failedFiles();
  const std::size_t n = result.destinations.size();
  out << '\n';
  if (failures == 0 && failedFiles == 0) {
    out << "✓ Backup complete in " << seconds(result.elapsedMs) << "s (" << n << " destination" << plural(n) << ")\n";
  } else if (failures == 0) {
    out << "✗ Backup finished with " << failedFiles << " failed file" << plural(failedFiles) << " in "
        << seconds(result.elapsedMs) << "s (" << n << " destination" << plural(n)
        << "); the other files are backed up\n";
  } else {
    out << "✗ Backup finished with " << failures << " destination failure" << plural(failures) << " in "
        << seconds(result.elapsedMs) << "s\n";
  }
  out << std::flush;

  // Record the last run on the set as it is now: a change made to it by
  // another process while the backup ran stays. A set deleted meanwhile is
  // not brought back.
  const std::string status = failures == 0 ? "completed" : "failed";
  for (const BackupSet& current : ctx.db().getBackupSets()) {
    if (current.id() != set.id()) continue;
    ctx.db().saveBackupSet(current.copyWith({.lastRun = IsoTime::localNow(), .lastRunStatus = status}));
    break;
  }
  return failures == 0 && failedFiles == 0 ? 0 : 1;
}

}  // namespace corvane
