// `restore run` for a Hyper-V restore point: every VM of the point into the
// output folder (one sub-folder per VM, RESTORE_INFO.txt beside the disks),
// read from the destination the point was listed from, with the progress
// line and one line per disk; --replace allows replacing disk files already
// in the folder. Each restore point restores on its own, whatever its kind.

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/interrupt_watcher.h"
#include "cli/progress_line.h"
#include "common/time_format.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "services/restore/real_restore_runner.h"

namespace corvane {

// Restores the chosen Hyper-V point and reports on it: the header is printed from the point's
// manifest, a HypervRestoreRunner does the work, and the summary and disk lines are built from the
// reports it hands back. Ctrl+C reaches the runner through a cancellation token shared with the
// InterruptWatcher. `chosen` must be a valid index into listed.manifests, since it is used
// unchecked. The exit status is 0 only when the runner reports success, otherwise 1; an exception
// passes on to the caller.
int hypervRestoreRunCli(CliContext& ctx, const ManifestListResult& listed, std::size_t chosen,
                        const RestoreRunOptions& options) {
  ManifestInfo point = listed.manifests[chosen];
  // The index list may be shorter than the manifests; the point then keeps the destinationIndex it
  // already carries.
  if (chosen < listed.destinationIndexes.size()) point.destinationIndex = listed.destinationIndexes[chosen];
  std::ostream& out = ctx.out();
  std::int64_t vms = 0;
  // Used for the header alone: a manifest without a "vms" array shows 0 and the restore still goes
  // ahead.
  if (point.manifest.contains("vms") && point.manifest["vms"].is_array()) {
    vms = static_cast<std::int64_t>(point.manifest["vms"].size());
  }
  out << "Restoring Hyper-V set \"" << point.backupSet.name() << "\"\n"
      << "  Version:     " << timeText(point.completedAt) << " (ts=" << epochMillis(point.completedAt.time) << ")\n"
      << "  Kind:        " << point.manifest.value("backup_kind", std::string("full")) << '\n'
      << "  From:        " << point.destination << '\n'
      << "  To:          " << options.outputFolder << '\n'
      << "  VMs:         " << vms << '\n'
      << "  Disks:       " << point.fileCount() << " (" << megabytes(point.totalBytes()) << " MB)\n";
  if (options.replace) out << "  Replace:     yes (disk files already in the folder are replaced)\n";
  out << '\n' << std::flush;

  HypervRestoreOptions restoreOptions;
  restoreOptions.keys = &ctx.keys();
  restoreOptions.replaceExisting = options.replace;
  HypervRestoreRunner runner(point, options.outputFolder, nullptr, restoreOptions);
  ProgressLine line(out);
  const auto t0 = std::chrono::steady_clock::now();
  CancellationToken token;
  HypervRestoreResult result;
  try {
    // Lives only inside the try block, so its thread is joined and the signal mask restored before
    // the summary is printed or the catch body runs.
    InterruptWatcher interrupts(token);
    result = runner.restore({}, token, [&line](const HypervRestoreProgress& p) {
      line.update("  " + ProgressLine::percent(p.bytesDone, p.totalBytes) + "  " + p.vmName + " / " + p.diskName +
                  "  " + megabytes(p.bytesDone) + " / " + megabytes(p.totalBytes) + " MB   ");
    });
  } catch (...) {
    // The progress line is wiped before the exception travels on, so that later output doesn't
    // land on top of it.
    line.clear();
    throw;
  }
  line.clear();
  const std::string elapsed = seconds(millisecondsSince(t0));
  std::int64_t ok = 0, failed = 0, bytes = 0;
  for (const HypervVmRestoreReport& vm : result.vmReports) {
    for (const HypervDiskRestoreReport& d : vm.disks) {
      (d.ok ? ok : failed) += 1;
      // Failed disks add their bytes too, but the total is printed only on success.
      bytes += d.bytesWritten;
    }
  }
  // The runner's own verdict decides here, not the failed count.
  if (result.success) {
    out << "✓ Hyper-V restore complete: " << result.vmReports.size() << " VM(s), " << ok << " disk(s), "
        << megabytes(bytes) << " MB in " << elapsed << "s\n";
  } else {
    out << "✗ Hyper-V restore finished with " << failed << " failed disk" << plural(failed) << " in " << elapsed
        << "s (" << ok << " ok)\n";
  }
  for (const HypervVmRestoreReport& vm : result.vmReports) {
    for (const HypervDiskRestoreReport& d : vm.disks) {
      out << "  " << (d.ok ? "✓ " : "✗ ") << vm.vmName << " / " << d.fileName;
      if (d.ok) {
        out << " → " << d.outputPath;
      } else {
        out << " — " << d.error.value_or("");
      }
      out << '\n';
    }
  }
  out << "  log: " << result.logPath << '\n';
  return result.success ? 0 : 1;
}

}  // namespace corvane
