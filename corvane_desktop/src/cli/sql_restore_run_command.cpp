// `restore run` for a SQL Server restore point: the point in time read (a
// time without a zone is local; one with "Z" or an offset is converted, and
// the local time used is printed to the second, as SQL Server is sent it),
// the SQL restore runner reading from the destination the point was listed
// from (through the restore road the SQL Server restore page takes), the
// progress line and the results (a database SQL Server would not overwrite
// points to --replace; a point of a backup that failed says what it lacks,
// unless a point in time brought those databases along their own backups). No --output: the databases go into the server.

#include <algorithm>
#include <iostream>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/interrupt_watcher.h"
#include "cli/progress_line.h"
#include "common/errors.h"
#include "common/time_format.h"
#include "common/visible_text.h"
#include "models/iso_time.h"
#include "services/catalog/restore_point_notes.h"
#include "services/catalog/restore_point_order.h"
#include "services/orchestration/sql_restore_road.h"
#include "services/restore/real_restore_runner.h"
#include "services/runtime/clock.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "services/sql/sql_restore_runner.h"
#include "services/sql/sql_staging_folder.h"
#include "services/storage/destination_factory.h"

namespace corvane {

namespace {

// The restore's outcome as JSON: each database's report.
Json sqlRestoreJson(bool success, bool cancelled, const std::vector<SqlDatabaseRestoreReport>& reports,
                    const std::string& logPath) {
  Json databases = Json::array();
  for (const SqlDatabaseRestoreReport& r : reports) {
    databases.push_back(Json{{"name", r.name},
                             {"backup_type", r.backupType},
                             {"ok", r.ok},
                             {"error", r.error ? Json(*r.error) : Json()},
                             {"note", r.note ? Json(*r.note) : Json()}});
  }
  return Json{{"success", success},
              {"cancelled", cancelled},
              {"databases", databases},
              {"log_path", logPath.empty() ? Json() : Json(logPath)}};
}

// "✗ SQL restore cancelled after <n>s — temporary backup files were removed".
std::string cancelledLine(std::chrono::steady_clock::time_point start) {
  return "✗ SQL restore cancelled after " + seconds(millisecondsSince(start)) +
         "s — temporary backup files were removed\n";
}

}  // namespace

int sqlRestoreRunCli(CliContext& ctx, const BackupSet& set, const ManifestListResult& listed, std::size_t chosen,
                     const RestoreRunOptions& options, const RestoreOrchestratorSeams& roadHooks) {
  const ManifestInfo& point = listed.manifests[chosen];
  std::optional<IsoTime> stopAt;
  if (options.pitr && !options.pitr->empty()) {
    stopAt = IsoTime::parse(*options.pitr);
    if (!stopAt) {
      errorOut(ctx, "--pitr must be ISO-8601 (e.g. 2026-05-04T14:00:00). Got: " + *options.pitr);
      return 1;
    }
  }
  // Read from the destination the restore point was listed from (copies on
  // other destinations play no part).
  const std::size_t index = chosen < listed.destinationIndexes.size() ? listed.destinationIndexes[chosen] : 0;
  // In JSON mode standard output carries the result's JSON alone.
  std::ostream& out = ctx.json() ? std::cerr : ctx.out();
  out << "Restoring SQL set \"" << oneLineText(set.name()) << "\"\n"
      << "  Final manifest: " << timeText(point.completedAt) << " (ts=" << restorePointVersion(point) << ")\n"
      << std::flush;
  // The rest of the header once the runner has planned each database's
  // chain: its length is the number of backups it restores.
  auto printPlan = [&out, &options, stopAt](const std::vector<SqlPlannedDatabase>& planned) {
    std::size_t chainLength = 0;
    for (const SqlPlannedDatabase& p : planned) chainLength = std::max(chainLength, p.chainLength);
    out << "  Chain length:   " << chainLength << " manifest(s)\n";
    if (stopAt) {
      // The time SQL Server is sent: whole seconds, as STOPAT takes them.
      out << "  Point-in-time:  " << cutTo(timeText(IsoTime::local(stopAt->time)), 19)
          << " local time (STOPAT on final log restore)\n";
    }
    if (options.replace) out << "  WITH REPLACE:   yes (existing databases will be overwritten)\n";
    out << '\n' << std::flush;
  };

  const DestinationConfig& destination = point.backupSet.destinations().at(index);
  std::shared_ptr<BackupBackend> backend = backendForDestination(destination);
  SqlRestoreOptions restoreOptions;
  restoreOptions.replaceExisting = options.replace;
  if (stopAt) restoreOptions.stopAt = stopAt->time;
  restoreOptions.onPlanned = printPlan;
  SqlRestoreRunner runner(backend, point.backupSet, ctx.settings().storagePrefixId(), point.key, restoreOptions);
  ProgressLine line(out);
  const auto t0 = std::chrono::steady_clock::now();
  CancellationToken token;
  std::optional<SqlRestoreRunSpec::Outcome> outcome;
  {
    // Before any thread starts, so that every thread inherits the blocked signals.
    // A second signal ends the process at once: the .bak files it staged (a
    // database in clear) must not outlive it, and the stop is said.
    InterruptWatcher interrupts(token, "after the current step", [&] {
      SqlStagingFolder::removeEveryLive();
      line.clear();
      out << cancelledLine(t0) << std::flush;
    });
    runtime::ThreadExecutor executor(2);
    runtime::ThreadLoop loop;
    // The restore road the SQL Server restore page takes: the same job,
    // which only `roadHooks` hear of.
    RestoreOrchestrator road(loop, runtime::SystemClock::instance(), executor, roadHooks);
    SqlRestoreRunSpec spec = sqlRestoreRunSpec(point);
    spec.token = token;
    spec.run = [&runner](const CancellationToken& runToken, const SqlRestoreRunSpec::Report& report) {
      return runner.restore(report, runToken);
    };
    spec.onProgress = [&line](const SqlRestoreProgress& p) {
      line.update("  " + ProgressLine::percent(p.chunksDone, p.chunkTotal) + "  " + std::to_string(p.chunksDone) +
                  "/" + std::to_string(p.chunkTotal) + " chunks  restoring " + p.database + "   ");
    };
    spec.onFinished = [&outcome](const SqlRestoreRunSpec::Outcome& o) { outcome = o; };
    road.runRestore(std::move(spec));
    loop.runUntil([&outcome] { return outcome.has_value(); });
  }
  line.clear();
  if (outcome->end == RestoreRunEnd::cancelled) {
    // Ctrl+C or SIGTERM: the runner removed its staged .bak files before
    // raising; the databases finished before it stay restored.
    if (ctx.json()) output(ctx, sqlRestoreJson(false, true, runner.finishedBeforeCancel(), ""));
    out << cancelledLine(t0);
    for (const auto& r : runner.finishedBeforeCancel()) {
      out << "  " << (r.ok ? "✓ " : "✗ ") << oneLineText(r.name) << " (" << oneLineText(r.backupType) << ")";
      if (r.error) out << " — " << oneLineText(*r.error);
      out << '\n';
    }
    return 1;
  }
  if (outcome->end == RestoreRunEnd::failed) std::rethrow_exception(outcome->exception);
  const SqlRestoreResult& result = *outcome->result;
  const std::string elapsed = seconds(millisecondsSince(t0));
  std::size_t ok = 0;
  for (const auto& r : result.reports) ok += r.ok;
  // A point of a backup that failed holds only what that backup stored: it
  // is said, as a file restore says it, unless the point in time brought
  // each database it lacks along that database's own backups.
  const std::string lacks = result.pointLacksCovered ? std::string() : restorePointLacksText(point);
  if (ctx.json()) {
    Json j = sqlRestoreJson(result.success && !result.reports.empty(), false, result.reports, result.logPath);
    j["point_incomplete"] = !lacks.empty();
    if (!lacks.empty()) j["point_lacks"] = lacks;
    output(ctx, j);
  }
  if (result.reports.empty()) {
    out << "✗ Nothing was restored: the restore point lists no database\n"
        << "  log: " << oneLineText(result.logPath) << '\n';
    return 1;
  }
  if (result.success) {
    out << (lacks.empty() ? "✓" : "⚠") << " SQL restore complete in " << elapsed << "s — " << ok << " database(s)"
        << (lacks.empty() ? "" : " — " + lacks) << '\n';
    for (const auto& r : result.reports) {
      if (r.note) out << "  ↳ " << oneLineText(r.name) << ": " << oneLineText(*r.note) << '\n';
    }
    out << "  log: " << oneLineText(result.logPath) << '\n';
    return 0;
  }
  if (!lacks.empty()) out << "  (" << lacks << ")\n";
  out << "✗ SQL restore finished with errors in " << elapsed << "s (" << ok << " ok, " << result.reports.size() - ok
      << " failed)\n";
  for (const auto& r : result.reports) {
    out << "  " << (r.ok ? "✓ " : "✗ ") << oneLineText(r.name) << " (" << oneLineText(r.backupType) << ")";
    if (r.error) out << " — " << oneLineText(*r.error);
    if (r.note) out << " — " << oneLineText(*r.note);
    out << '\n';
    // SQL Server refuses to restore over a database that exists (Msg 3159).
    if (!options.replace && r.error && r.error->find("Msg 3159,") != std::string::npos) {
      out << "    ↳ " << oneLineText(r.name) << " already exists on the server: use --replace to overwrite it\n";
    }
  }
  out << "  log: " << oneLineText(result.logPath) << '\n';
  return 1;
}

}  // namespace corvane
