// `restore run <set-name> --output <dir> [--version <ts-ms>]`: restores
// every file of one file restore point into the folder, with the progress
// line, through the restore road the Restore page takes (the same job and
// outcome); a SQL Server restore point goes to the SQL restore runner
// (sql_restore_run_command.cpp); other types need the GUI. Without
// --version a SQL Server set restores its newest point by the server's own
// order (sql_point_order.h), not by the names the clocks gave the runs.
// A point of a backup that failed restores what it holds and says what it
// lacks ("⚠ Restore complete: … — this restore point lacks …", exit 0).

#include <algorithm>
#include <atomic>
#include <iostream>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/interrupt_watcher.h"
#include "cli/progress_line.h"
#include "common/visible_text.h"
#include "common/time_format.h"
#include "models/json_reading.h"
#include "services/catalog/restore_point_notes.h"
#include "services/catalog/restore_point_order.h"
#include "services/orchestration/file_restore_road.h"
#include "services/restore/real_restore_runner.h"
#include "services/restore/restore_target_folder.h"
#include "services/restore/unreadable_destinations.h"
#include "services/runtime/clock.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"
#include "services/sql/sql_point_order.h"

namespace corvane {

namespace {

// Why restore points may be missing from the list: manifests the locked key
// could not open, and encrypted manifests that are damaged.
std::string skippedNote(const ManifestListResult& listed) {
  std::string note;
  if (listed.lockedCount > 0) {
    note += ". " + std::to_string(listed.lockedCount) +
            " restore point(s) could not be read because backup encryption is locked: unlock it in Settings → "
            "Security and run the command again";
  }
  for (const std::string& key : listed.damagedManifests) {
    note += ". The manifest " + key + " is damaged: it does not decrypt or authenticate under the key it names";
  }
  for (const std::string& key : listed.earlierKeyManifests) {
    note += ". The manifest " + key + " is encrypted under an earlier key that this machine no longer has";
  }
  for (const std::string& key : listed.otherDeviceKeyManifests) {
    note += ". The manifest " + key + " is encrypted under another device's key: restore it on the device that owns "
            "its set";
  }
  return note;
}

// The sentences of the destinations that lack a point this machine stored
// there that would come before `newest` (a newer run); empty when none.
std::string newerPointsMissingMessage(const ManifestListResult& listed, const ManifestInfo& newest) {
  const std::int64_t nowMs = epochMillis(std::chrono::system_clock::now());
  const std::int64_t version = restorePointVersion(newest);
  ManifestListResult lacking;
  for (const UnreadableDestination& d : listed.shortDestinations) {
    if (d.setId != newest.backupSetId) continue;
    const bool newer = std::any_of(d.missingPoints.begin(), d.missingPoints.end(), [&](const std::string& name) {
      const std::optional<std::int64_t> run = runNumberOfManifestKey(name);
      return !run || newerRunNumber(*run, version, nowMs);
    });
    if (newer) lacking.shortDestinations.push_back(d);
  }
  return shortDestinationsMessage(lacking);
}

// "✗ Restore cancelled: <done> of <total> files restored into <folder>".
std::string cancelledLine(std::int64_t done, std::int64_t total, const std::string& folder) {
  return "✗ Restore cancelled: " + std::to_string(done) + " of " + std::to_string(total) + " file" + plural(total) +
         " restored into " + oneLineText(folder) + "\n";
}

}  // namespace

int restoreRunCli(CliContext& ctx, const RestoreRunOptions& options, const RestoreOrchestratorSeams& roadHooks) {
  const auto matches = findSetsForRestore(ctx, options.name);
  // A shared name would mix two sets' restore points: the newest of either
  // restored under the other's name.
  if (refuseUnlessOneSet(ctx, matches, options.name)) return 1;
  RealRestoreRunner runner(ctx.settings().storagePrefixId(), matches);
  // Only the heads of the manifests are read here; the file list of the
  // restore point chosen is read below, once it is known.
  ManifestListResult listed = runner.listManifestsWithDiagnostics(FileEntries::skip);
  // With a destination unread, "the newest" or "not found" may be wrong:
  // only a restore point asked for by version and found goes ahead.
  const std::string unreadable = unreadableDestinationsMessage(listed);
  if (listed.manifests.empty()) {
    errorOut(ctx, unreadable.empty() ? "No restore points found for \"" + options.name + "\"" + skippedNote(listed)
                                     : unreadable);
    return 1;
  }
  if (!unreadable.empty() && !options.version) {
    // The newest point found may not be the newest there is: name it, and
    // how to restore it anyway.
    const ManifestInfo& newest = listed.manifests.front();
    const std::string ts = std::to_string(restorePointVersion(newest));
    errorOut(ctx, "Could not confirm that restore point " + ts + " (" + timeText(newest.completedAt) + ", on " +
                      newest.destination + ") is the newest of \"" + options.name + "\": " + unreadable +
                      ". To restore that point anyway, run the command again with --version " + ts +
                      " (`corvane restore list \"" + options.name + "\"` lists the points found).");
    return 1;
  }

  std::size_t chosen = 0;
  if (options.version) {
    const auto version = parseInteger(*options.version);
    if (!version) {
      errorOut(ctx, "--version must be a millisecond timestamp");
      return 1;
    }
    const std::optional<std::size_t> found = findRestorePointByVersion(listed.manifests, *version);
    if (!found) {
      errorOut(ctx, unreadable.empty()
                        ? "Version \"" + *options.version + "\" not found for \"" + options.name + "\"" +
                              skippedNote(listed)
                        : unreadable);
      return 1;
    }
    chosen = *found;
  } else if (listed.manifests.front().isSql()) {
    // A SQL Server point's newest is the last backup the server took, by
    // its own order, whatever the clocks named the runs.
    chosen = orderSqlRestorePoints(listed.manifests).newest.value_or(0);
  }
  if (!options.version) {
    // A destination that lists fewer points than this machine stored there
    // may hide a newer one: the newest found is then not presented as the
    // newest there is.
    const ManifestInfo& newest = listed.manifests[chosen];
    const std::string lacking = newerPointsMissingMessage(listed, newest);
    if (!lacking.empty()) {
      const std::string ts = std::to_string(restorePointVersion(newest));
      errorOut(ctx, "Could not confirm that restore point " + ts + " (" + timeText(newest.completedAt) + ", on " +
                        newest.destination + ") is the newest of \"" + options.name + "\": " + lacking +
                        " To restore that point anyway, run the command again with --version " + ts +
                        " (`corvane restore list \"" + options.name + "\"` lists the points found).");
      return 1;
    }
  }
  ManifestInfo& point = listed.manifests[chosen];
  if (point.type == "sql") return sqlRestoreRunCli(ctx, matches.front(), listed, chosen, options, roadHooks);
  if (point.type != "file") {
    errorOut(ctx, "CLI restore currently supports file + SQL backups. Manifest type \"" + point.type +
                      "\" still requires the GUI.");
    return 1;
  }
  // Files are restored into a folder; a SQL Server point goes into the server.
  if (options.outputFolder.empty()) {
    errorOut(ctx, "--output <dir> is required");
    return 1;
  }
  try {
    runner.readFileList(point);
  } catch (const std::exception& e) {
    errorOut(ctx, "Restore point " + std::to_string(restorePointVersion(point)) +
                      " could not be read: " + e.what());
    return 1;
  }

  // In JSON mode standard output carries the result's JSON alone; the lines
  // a person follows go to standard error.
  std::ostream& out = ctx.json() ? std::cerr : ctx.out();
  // Names and error texts each stay on their line (line feeds and bidi
  // controls shown as escapes).
  out << "Restoring \"" << oneLineText(options.name) << "\"\n"
      << "  Version:     " << timeText(point.completedAt) << " (ts=" << restorePointVersion(point) << ")\n"
      << "  From:        " << oneLineText(point.destination) << '\n'
      << "  To:          " << oneLineText(options.outputFolder) << '\n'
      << "  Files:       " << point.fileCount() << '\n'
      << "  Size:        " << megabytes(point.totalBytes()) << " MB\n\n"
      << std::flush;

  const std::vector<FileTreeNode> files = RealRestoreRunner::buildTree(point).allFiles();
  // The selection holds what the restore needs of each file; the restore
  // point's own list is not read again.
  std::vector<ManifestFile>().swap(point.files);
  // Read from the destination the restore point was listed from.
  std::optional<std::size_t> source;
  if (chosen < listed.destinationIndexes.size()) source = listed.destinationIndexes[chosen];
  ProgressLine line(out);
  const auto t0 = std::chrono::steady_clock::now();
  CancellationToken token;
  std::optional<FileRestoreRunSpec::Outcome> outcome;
  const auto total = static_cast<std::int64_t>(files.size());
  std::atomic<std::int64_t> filesDone{0};
  {
    // Before any thread starts, so that every thread inherits the blocked signals.
    // A second signal ends the process at once: the files it was writing
    // must not stay behind under their temporary names, and the count is
    // said as for a stop.
    InterruptWatcher interrupts(token, "after the current step", [&] {
      const int removed = RestoreTargetFolder::removeOwnPartials(options.outputFolder);
      line.clear();
      out << '\n' << cancelledLine(filesDone.load(), total, options.outputFolder);
      if (removed > 0) out << "  (" << removed << " partly written file" << plural(removed) << " removed)\n";
      out << std::flush;
    });
    // A restore stops without the network: a read waiting on a slow or
    // trickling server ends at once instead of holding the stop.
    interrupts.abortTransfersOnInterrupt();
    runtime::ThreadExecutor executor(2);
    runtime::ThreadLoop loop;
    // The restore road the Restore page takes: the same job and
    // notifications, which only `roadHooks` hear (the tool shows none).
    RestoreOrchestrator road(loop, runtime::SystemClock::instance(), executor, roadHooks);
    FileRestoreRunSpec spec = fileRestoreRunSpec(point, files);
    spec.token = token;
    spec.run = [&](const CancellationToken& runToken, const FileRestoreRunSpec::Report& report) {
      return runner.restore(options.outputFolder, point, report, files, runToken, source);
    };
    spec.onProgress = [&line, &filesDone](const RestoreProgress& p) {
      filesDone.store(p.filesDone);
      line.update("  " + ProgressLine::percent(p.bytesDone, p.totalBytes) + "  " + std::to_string(p.filesDone) + "/" +
                  std::to_string(p.totalFiles) + " file" + plural(p.totalFiles) + "  " + megabytes(p.bytesDone) +
                  " / " + megabytes(p.totalBytes) + " MB   ");
    };
    spec.onFinished = [&outcome](const FileRestoreRunSpec::Outcome& o) { outcome = o; };
    road.runRestore(std::move(spec));
    loop.runUntil([&outcome] { return outcome.has_value(); });
  }
  line.clear();
  if (outcome->end == RestoreRunEnd::cancelled) {
    // Stopped by Ctrl+C or SIGTERM: what is already in the folder is whole
    // (each file is written under a temporary name, then renamed), and the
    // exit status is 130, as for a stopped backup.
    const std::int64_t done = outcome->lastProgress ? outcome->lastProgress->filesDone : 0;
    if (ctx.json()) {
      output(ctx, Json{{"success", false},
                       {"cancelled", true},
                       {"version_ts", epochMillis(point.completedAt.time)},
                       {"output", options.outputFolder},
                       {"files_restored", done},
                       {"files_total", total}});
    }
    out << '\n' << cancelledLine(done, total, options.outputFolder) << std::flush;
    return 130;
  }
  // A failed run ends the command with what the run raised.
  if (outcome->end != RestoreRunEnd::finished) std::rethrow_exception(outcome->exception);
  const FileRestoreResult& result = *outcome->result;
  const std::string elapsed = seconds(millisecondsSince(t0));
  const std::string lacks = restorePointLacksText(point);
  if (ctx.json()) {
    Json j{{"success", result.success},
           {"version_ts", restorePointVersion(point)},
           {"output", options.outputFolder},
           {"files_restored", result.filesRestored},
           {"bytes_restored", result.bytesRestored},
           {"errors", result.errors},
           {"leftovers_removed", result.leftoversRemoved},
           {"point_incomplete", !lacks.empty()}};
    if (!lacks.empty()) j["point_lacks"] = lacks;
    output(ctx, j);
  }
  if (result.leftoversRemoved > 0) {
    // Said first: the files a stopped restore was writing are gone now.
    out << "Removed " << result.leftoversRemoved << " partly written file" << plural(result.leftoversRemoved)
        << " that an earlier restore, stopped before it finished, had left in " << oneLineText(options.outputFolder)
        << '\n';
  }
  if (result.success) {
    // Every file the point holds is restored; a point of a backup that
    // failed says what it does not hold, without the ✓.
    out << (lacks.empty() ? "✓" : "⚠") << " Restore complete: " << result.filesRestored << " file"
        << plural(result.filesRestored) << ", " << megabytes(result.bytesRestored) << " MB in " << elapsed << "s"
        << (lacks.empty() ? "" : " — " + lacks) << "\n";
    return 0;
  }
  if (!lacks.empty()) out << "  (" << lacks << ")\n";
  const std::size_t e = result.errors.size();
  out << "✗ Restore finished with " << e << " error" << plural(static_cast<std::int64_t>(e)) << " in " << elapsed
      << "s (" << result.filesRestored << " file" << plural(result.filesRestored) << ", "
      << megabytes(result.bytesRestored) << " MB written)\n";
  for (std::size_t i = 0; i < e && i < 20; ++i) out << "  - " << oneLineText(result.errors[i]) << '\n';
  if (e > 20) out << "  … and " << e - 20 << " more\n";
  return 1;
}

}  // namespace corvane
