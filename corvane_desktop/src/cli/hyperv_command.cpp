// `hyperv [status|list|backup <name>|cleanup-checkpoints [vm] [--list]]`:
// Hyper-V presence, the VMs with their disks, a Hyper-V set's run, and the
// merge of reference checkpoints left by agents before v1.24.
//
// The detection services write diagnostic lines while they probe: on
// standard output in text mode (before the command's own lines), on standard
// error in JSON mode so that the output stays one JSON document.
#include <iostream>

#include "cli/cli_lookup.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/selftest_temp_folders.h"
#include "common/visible_text.h"
#include "services/host/wait_clock.h"
#include "services/hyperv/hyperv_checkpoint_cleanup.h"
#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "winhost/process_runner.h"

namespace corvane {

namespace {

// Both detecting subcommands pass this stream to the detection service, so the choice between the
// two streams is made in one place. The result is a reference to an existing stream, and the
// service built on it ends with the subcommand.
std::ostream& diagnostics(CliContext& ctx) { return ctx.json() ? std::cerr : ctx.out(); }

// A host without Hyper-V is an answer and not a failure: the exit code is 0 either way, so a
// script must read the output.
int hypervStatus(CliContext& ctx) {
  RealProcessRunner runner;
  HypervDetectionService detection(runner, diagnostics(ctx));
  // Probe before printing: the service may write its own lines here, and in text mode they have to
  // precede the answer.
  const bool installed = detection.isHypervInstalled();
  if (ctx.json()) {
    output(ctx, Json{{"installed", installed}});
  } else {
    ctx.out() << "Hyper-V installed: " << (installed ? "Yes" : "No") << '\n';
  }
  return 0;
}

// Builds one element of the `vms` array for hypervList. The key names and their order are output
// that other programs read, and the list test compares both.
Json vmRecord(const HypervVmInfo& vm) {
  Json disks = Json::array();
  for (const auto& d : vm.disks) {
    // The controller is flattened to type:number:location, so a SCSI disk on controller 1 at
    // location 2 becomes "SCSI:1:2".
    disks.push_back(Json{{"path", d.path},
                         {"size_bytes", d.sizeBytes},
                         {"max_size_bytes", d.maxSizeBytes},
                         {"controller", d.controllerType + ":" + std::to_string(d.controllerNumber) + ":" +
                                            std::to_string(d.controllerLocation)},
                         {"parent_path", d.parentPath}});
  }
  return Json{{"id", vm.id},
              {"name", vm.name},
              {"state", vm.state},
              {"generation", vm.generation},
              {"memory_mb", vm.memoryMb},
              {"processor_count", vm.processorCount},
              {"disks", disks}};
}

int hypervList(CliContext& ctx) {
  RealProcessRunner runner;
  HypervDetectionService detection(runner, diagnostics(ctx));
  // The whole list is fetched before the header is written, because the header needs the count and
  // the service's per-VM lines must come first.
  const std::vector<HypervVmInfo> vms = detection.enumerateVMs();
  if (ctx.json()) {
    Json list = Json::array();
    // With no VMs the loop adds nothing and the document is {"vms": []}, so a reader finds the key
    // in both cases.
    for (const auto& vm : vms) list.push_back(vmRecord(vm));
    output(ctx, Json{{"vms", list}});
    return 0;
  }
  std::ostream& out = ctx.out();
  if (vms.empty()) {
    out << "No Hyper-V VMs found on this host.\n";
    return 0;
  }
  out << "Found " << vms.size() << " VM" << plural(static_cast<std::int64_t>(vms.size())) << ":\n";
  for (const auto& vm : vms) {
    // Name and state are padded to 30 and 10 columns so that the rows line up. A memory size of 0
    // is shown as a dash here, while vmRecord keeps the number 0.
    out << "  " << padRight(vm.name, 30) << ' ' << padRight(vm.state, 10) << " Gen" << vm.generation << "  "
        << (vm.memoryMb > 0 ? std::to_string(vm.memoryMb) + " MB" : "—") << "  " << vm.disks.size() << " disk(s)\n";
  }
  return 0;
}

// Joins the words from index `from` with single spaces, so a name of several words needs no
// quotes: {"backup", "nightly", "VMs"} from 1 gives "nightly VMs". A start at or past the end
// gives an empty string, which the callers read as no name given.
std::string joinWords(const CliArgs& args, std::size_t from, bool skipOptions) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (skipOptions && args[i].rfind("--", 0) == 0) continue;
    out += (out.empty() ? "" : " ") + args[i];
  }
  return out;
}

// Runs the set here, through the same per-destination road as `backup
// start`, with a job row; the exit code is the run's outcome.
int hypervBackup(CliContext& ctx, const CliArgs& args) {
  // Index 0 holds the subcommand itself. Words that begin with "--" are kept, as they may be part
  // of the set's name.
  const std::string name = joinWords(args, 1, false);
  if (name.empty()) {
    errorOut(ctx, "Usage: hyperv backup <backup-set-name>");
    return 1;
  }
  // The type filter comes before the name search, so a file set with the same name can neither be
  // chosen nor make the name ambiguous.
  std::vector<BackupSet> hyperv;
  for (const BackupSet& set : ctx.db().getBackupSets())
    if (set.backupType() == "hyperv") hyperv.push_back(set);
  const std::vector<BackupSet> matches = findSetsByNameOrId(hyperv, name);
  if (matches.empty()) {
    errorOut(ctx, "No Hyper-V backup set named \"" + oneLineText(name) + "\" found.");
    return 1;
  }
  // Several sets may answer to one name. This check and the one for an empty result must both come
  // before front(), which needs an element and would otherwise pick an arbitrary set.
  if (refuseUnlessOneSet(ctx, matches, name)) return 1;
  const BackupSet& set = matches.front();
  // Flushed so that the line is visible before the run begins, which may take long.
  ctx.out() << "Triggering Hyper-V backup for \"" << oneLineText(set.name()) << "\"...\n" << std::flush;
  return runBackupSetCli(ctx, set, /*writeJobRow=*/true);
}

// Works in stages: collect the checkpoints, report those held by running self-tests, then stop if
// nothing is left, list, or merge. The exit code is 1 when the listing or a merge failed, and 0
// otherwise, also when nothing was found.
int hypervCleanupCheckpoints(CliContext& ctx, const CliArgs& args) {
  // A misspelt --list must not merge checkpoints: unknown options are refused.
  const ParsedOptions parsed = parseCommandOptions(args, 1, {{"--list", false}, {"--dry-run", false}},
                                                   "corvane hyperv cleanup-checkpoints [vm] [--list]");
  // Both spellings mean the same, and whatever changes the host or the temporary stores has to
  // stay behind this flag.
  const bool listOnly = parsed.has("--list") || parsed.has("--dry-run");
  const std::string vmName = joinWords(parsed.positional, 0, false);
  // No name means every VM, expressed as nullopt; an empty string must not be passed on as if it
  // were a VM's name.
  const std::optional<std::string> selected = vmName.empty() ? std::nullopt : std::optional<std::string>(vmName);

  // The temporary stores of self-tests that were stopped go with their checkpoints.
  if (!listOnly) removeDeadSelftestFolders(std::cerr);
  RealProcessRunner runner;
  HypervCheckpointCleanup cleanup(runner, SystemWaitClock::instance());
  // A self-test still running keeps its checkpoint; one that was stopped
  // left its checkpoint for this command.
  HypervCheckpointRegistry registry;
  // Set before the search below, which uses it to keep held checkpoints out of `found`; without it
  // the merge would take a checkpoint away from a running self-test. The lambdas refer to
  // `registry`, so it must exist for as long as they are called.
  cleanup.leaveOut([&registry](const std::string& id) { return registry.heldByLiveProcess(id); });
  // Drops the registry's entry once the checkpoint is gone, so that no record stays behind for an
  // id that no longer exists.
  cleanup.onRemoved([&registry](const std::string& id) { registry.forget(id); });
  std::vector<VmReferenceCheckpoints> found;
  try {
    found = cleanup.findReferenceCheckpoints(selected);
  } catch (const HypervQueryError& e) {
    // A listing that failed says nothing about what is on the VMs.
    errorOut(ctx, "Could not list the VMs' checkpoints: " + e.message());
    return 1;
  }
  std::ostream& out = ctx.out();
  // A self-test still running keeps its checkpoint: named with its process,
  // never counted as merged.
  Json held = Json::array();
  std::string heldLines;
  // Read after the search, which determines what was left out. Both output forms are gathered here
  // because the three endings below share them.
  for (const VmReferenceCheckpoints& vm : cleanup.leftOut()) {
    for (const ReferenceCheckpoint& c : vm.checkpoints) {
      // The owner is looked up again, and the self-test may have ended since the search. Without a
      // pid, JSON reports 0 and the text shows "?".
      const std::optional<std::int64_t> pid = registry.liveOwnerOf(c.id);
      held.push_back(Json{{"vm", vm.vmName}, {"vm_id", vm.vmId}, {"checkpoint", c.name}, {"pid", pid.value_or(0)}});
      heldLines += "  • " + oneLineText(c.name) + " on " + oneLineText(vm.vmName) +
                   " is held by a self-test running as pid " + (pid ? std::to_string(*pid) : std::string("?")) +
                   ": it is merged when that self-test ends\n";
    }
  }
  // The blank line is added just when a list or merge report follows the held lines.
  if (!ctx.json() && !heldLines.empty()) out << heldLines << (found.empty() ? "" : "\n");
  if (found.empty()) {
    if (ctx.json()) {
      Json none{{"found", 0}, {"merged", 0}, {"failed", 0}, {"vms", Json::array()}};
      // `held` is added only when it has entries; the other four keys are present even with
      // nothing found.
      if (!held.empty()) none["held"] = held;
      output(ctx, none);
    } else if (!heldLines.empty()) {
      // Nothing else to merge: said above.
    } else if (selected) {
      out << "No Corvane-Reference-* or Corvane-Selftest-* checkpoints found on \"" << oneLineText(*selected)
          << "\".\n";
    } else {
      out << "No Corvane-Reference-* or Corvane-Selftest-* checkpoints found on any VM.\n";
    }
    return 0;
  }

  if (listOnly) {
    std::size_t total = 0;
    Json vms = Json::array();
    for (const auto& vm : found) {
      Json names = Json::array();
      for (const auto& c : vm.checkpoints) names.push_back(c.name);
      // Counts checkpoints and not VMs: two checkpoints on one VM give `found` 2 with one entry in
      // `vms`.
      total += vm.checkpoints.size();
      vms.push_back(Json{{"vm", vm.vmName}, {"checkpoints", names}, {"vm_id", vm.vmId}});
    }
    if (ctx.json()) {
      Json listed{{"found", total}, {"vms", vms}};
      if (!held.empty()) listed["held"] = held;
      output(ctx, listed);
      return 0;
    }
    bool selftest = false;
    for (const auto& vm : found) {
      // One self-test checkpoint is enough to change the heading, since "legacy reference" would
      // not describe it.
      for (const auto& c : vm.checkpoints) selftest = selftest || isSelftestCheckpoint(c.name);
    }
    out << (selftest ? "Found checkpoints this agent left (parent-first order):\n"
                     : "Found legacy reference checkpoints (parent-first order):\n");
    for (const auto& vm : found) {
      out << "  VM: " << oneLineText(vm.vmName) << '\n';
      for (const auto& c : vm.checkpoints) out << "    • " << oneLineText(c.name) << '\n';
    }
    out << "\nRe-run without --list to merge these into the parent VHDX.\n";
    return 0;
  }

  int merged = 0;
  int failed = 0;
  Json records = Json::array();
  // A failure on one VM does not stop the next. With 2 merged and 1 failed on the first and 1
  // merged on the second, the totals are 3 and 1, and the exit code is 1.
  for (const auto& vm : found) {
    if (!ctx.json())
      out << "Merging " << vm.checkpoints.size() << " checkpoint(s) on " << oneLineText(vm.vmName) << "…\n"
          << std::flush;
    const CheckpointMergeResult r = cleanup.mergeAll(vm);
    // Collected rather than printed, because JSON mode must write one document after the last VM.
    records.push_back(
        Json{{"vm", r.vm}, {"found", r.found}, {"merged", r.merged}, {"failed", r.failed}, {"vm_id", vm.vmId}});
    if (!ctx.json()) {
      if (r.failed > 0) {
        out << "  ⚠ merged " << r.merged << ", " << r.failed << " failed. See diagnostic log for details.\n";
      } else {
        out << "  ✓ all " << r.merged << " checkpoint(s) merged successfully.\n";
      }
      // A merge still pending is a notice, not a failure: it adds nothing to `failed` and leaves
      // the exit code alone.
      if (r.mergesPending) out << "  … Hyper-V was still merging when the wait ended; it finishes on its own.\n";
      out << std::flush;
    }
    merged += r.merged;
    failed += r.failed;
  }
  if (ctx.json()) {
    Json done{{"merged", merged}, {"failed", failed}, {"vms", records}};
    if (!held.empty()) done["held"] = held;
    output(ctx, done);
  } else if (failed > 0) {
    out << "\n⚠ Done with errors: " << merged << " merged, " << failed << " failed.\n";
  } else {
    out << "\n✓ Done. " << merged << " checkpoint(s) merged back into parent VHDX(es).\n";
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace

// Picks the handler by the first word and passes `args` whole, which is why the handlers read
// their own words from index 1. No word at all means `status`, and `checkpoints` is a second name
// for the cleanup.
int hypervCommand(CliContext& ctx, const CliArgs& args) {
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "status") return hypervStatus(ctx);
  if (sub == "list") return hypervList(ctx);
  if (sub == "backup") return hypervBackup(ctx, args);
  if (sub == "cleanup-checkpoints" || sub == "checkpoints") return hypervCleanupCheckpoints(ctx, args);
  errorOut(ctx, "Usage: hyperv {status|list|backup <name>|cleanup-checkpoints [vm]}");
  return 1;
}

}  // namespace corvane
