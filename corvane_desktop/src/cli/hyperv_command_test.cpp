// `hyperv ...` end to end: the built binary as a child against hvsim, in
// text and JSON mode, with its exit codes; no unrecognised script may be
// journalled (the fixture checks).
#include <gtest/gtest.h>

#include "hvsim/testing/hv_sim_host.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Fixture for running the command as a real child process. The test prepares the simulated host
// and the database, starts the child with cli(), then checks its output and exit code as well as
// the state it left behind.
class HypervCli : public winsim::HvSimHost {
 protected:
  void SetUp() override {
    // The base goes first, since root() below comes from it.
    HvSimHost::SetUp();
    installDesktopDatabaseFactory();
    ::unsetenv("DEBUG");
    fs::create_directories(root() / "runs");
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the database factory is withdrawn before the base takes the
    // host down.
    installDatabaseFactory(nullptr);
    HvSimHost::TearDown();
  }
  // Each call starts a new process, so nothing is carried from one run to the next in memory, only
  // through the simulated host and the stored data.
  CliRun cli(const std::vector<std::string>& args) { return runProgram(executable(), args, root() / "runs"); }
  // Parses the whole of standard output, so a single diagnostic line before the document makes the
  // test fail.
  static Json json(const CliRun& run) {
    try {
      return Json::parse(run.out);
    } catch (const std::exception& e) {
      // This failure does not end the test; the null value returned lets the remaining checks run
      // and report too.
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << run.out;
      return Json();
    }
  }
  // Opened in the test's own process to store the sets the child will read and to read the job
  // rows it writes.
  LocalDb db;
};

TEST_F(HypervCli, StatusSaysWhetherHyperVIsInstalled) {
  CliRun run = cli({"hyperv", "status"});
  EXPECT_EQ(run.exitCode, 0);
  // Compared in full, which also fixes the order: the probe's line first, then the answer.
  EXPECT_EQ(run.out, "Hyper-V detected via vmms service\nHyper-V installed: Yes\n");
  // Without a subcommand the command behaves as `status`.
  run = cli({"hyperv"});
  EXPECT_EQ(run.out, "Hyper-V detected via vmms service\nHyper-V installed: Yes\n");
  // JSON mode: one document; the probes' lines go to standard error.
  run = cli({"--json", "hyperv", "status"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(json(run), (Json{{"installed", true}}));
  EXPECT_EQ(run.err, "Hyper-V detected via vmms service\n");

  // Takes away what the detection methods could find, so that every one of them answers no.
  updateHost([](winsim::Json& h) {
    h["services"] = winsim::Json::object();
    h["registry"] = winsim::Json::object();
    h["sku"] = "client";
    h["elevated"] = false;
  });
  run = cli({"hyperv", "status"});
  EXPECT_EQ(run.exitCode, 0);
  // Searched for rather than compared in full, because the probes may write further lines before
  // these two.
  EXPECT_NE(run.out.find("Hyper-V: ALL detection methods returned negative\nHyper-V installed: No\n"), std::string::npos)
      << run.out;
  // The option is accepted after the subcommand as well as before it, as in the run above.
  EXPECT_EQ(json(cli({"hyperv", "status", "--json"})), (Json{{"installed", false}}));
}

TEST_F(HypervCli, ListShowsVmsWithTheirDisks) {
  CliRun run = cli({"hyperv", "list"});
  EXPECT_EQ(run.exitCode, 0);
  // An empty host is a normal result with exit code 0, and in JSON an empty array.
  EXPECT_EQ(run.out, "No Hyper-V VMs found on this host.\n");
  EXPECT_EQ(json(cli({"hyperv", "list", "--json"})), (Json{{"vms", Json::array()}}));

  std::string web = addVm("web-01", {.state = 2, .memoryMb = 4096, .processors = 4});
  run = cli({"hyperv", "list"});
  // Shows the column widths: "web-01" is filled to 30 characters and "Running" to 10, each
  // followed by its separator.
  EXPECT_EQ(run.out, "Hyper-V disks(web-01): found 1\nFound 1 VM:\n  web-01                         Running    Gen2  4096 MB  1 disk(s)\n");
  // The second disk gets controller 1 and location 2 so that the two numbers differ and a swap in
  // "SCSI:1:2" would be noticed. State and memory keep their defaults, which appear below as Off
  // and a dash.
  std::string db2 = addVm("db", {.generation = 1, .disks = {winsim::hv::DiskSpec{.fileName = "a.vhdx"},
                                                            winsim::hv::DiskSpec{.fileName = "b.vhdx", .controllerNumber = 1,
                                                                                 .controllerLocation = 2}}});
  // After a checkpoint the VM writes to a differencing disk, so its disks gain a parent; the
  // parent_path check below depends on this step.
  checkpoint(db2, "user checkpoint");
  run = cli({"hyperv", "list"});
  EXPECT_NE(run.out.find("Found 2 VMs:\n"), std::string::npos);
  EXPECT_NE(run.out.find("\n  db                             Off        Gen1  —  2 disk(s)\n"), std::string::npos) << run.out;

  run = cli({"--json", "hyperv", "list"});
  EXPECT_EQ(run.exitCode, 0);
  Json doc = json(run);
  ASSERT_EQ(doc["vms"].size(), 2u);
  const Json& vm = doc["vms"][1];
  // The keys are collected in document order, so the comparison fails on a reordered key as well
  // as on a missing or added one.
  std::vector<std::string> keys;
  for (auto it = vm.begin(); it != vm.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "state", "generation", "memory_mb", "processor_count", "disks"}));
  EXPECT_EQ(vm["id"], db2);
  // The text row shows a dash for this VM, but JSON keeps the number.
  EXPECT_EQ(vm["memory_mb"], 0);
  EXPECT_EQ(vm["disks"][1]["controller"], "SCSI:1:2");
  EXPECT_EQ(vm["disks"][1]["parent_path"], "D:\\VMs\\db\\b.vhdx");
  // 1 << 20 is 1048576 bytes, the size of the simulated disk, given as a plain number of bytes.
  EXPECT_EQ(doc["vms"][0]["disks"][0]["size_bytes"], 1 << 20);
  EXPECT_NE(run.err.find("Hyper-V disks(db): found 2"), std::string::npos);
}

TEST_F(HypervCli, UnknownSubcommandsShowTheUsage) {
  CliRun run = cli({"hyperv", "lst"});
  EXPECT_EQ(run.exitCode, 1);
  // Usage errors go to standard output in both modes, as a line with "error: " or as an object
  // with an `error` key.
  EXPECT_EQ(run.out, "error: Usage: hyperv {status|list|backup <name>|cleanup-checkpoints [vm]}\n");
  EXPECT_EQ(json(cli({"hyperv", "lst", "--json"})),
            (Json{{"error", "Usage: hyperv {status|list|backup <name>|cleanup-checkpoints [vm]}"}}));
}

TEST_F(HypervCli, BackupFindsTheHyperVSetAndRunsItHere) {
  CliRun run = cli({"hyperv", "backup"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Usage: hyperv backup <backup-set-name>\n");
  // A file set with the very name asked for: the command must pass over it and report that no
  // Hyper-V set was found.
  db.saveBackupSet(BackupSet({.id = "1", .name = "Nightly VMs", .backupType = "file",
                              .destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/x")}}));
  // Two separate arguments form one name, and the message repeats it as typed.
  run = cli({"hyperv", "backup", "nightly", "VMs"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: No Hyper-V backup set named \"nightly VMs\" found.\n");
  db.saveBackupSet(BackupSet({.id = "2", .name = "Nightly VMs", .backupType = "hyperv",
                              .destinations = {DestinationConfig(BackupDestination::localPc, (root() / "dest").string())}}));
  // Run in this process through the road of `backup start`: the exit code is
  // the run's outcome, never a 0 for a run that did not happen.
  run = cli({"hyperv", "backup", "nightly", "vms"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  // rfind with position 0 matches at the start alone, so this is a prefix check; what follows
  // depends on the run.
  EXPECT_EQ(run.out.rfind("Triggering Hyper-V backup for \"Nightly VMs\"...\nStarting backup: Nightly VMs\n", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("  Type:        Hyper-V VM\n"), std::string::npos);
  // A set naming no VM the host has is refused before any destination.
  EXPECT_NE(run.out.find("No matching VMs found for this backup set"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("runs in the background"), std::string::npos);
  // The run keeps its job row, ended as the run ended.
  auto jobs = db.getBackupJobs();
  // Exactly one row: the two calls refused earlier must not have left any.
  ASSERT_EQ(jobs.size(), 1u);
  // Id 2 is the Hyper-V set, which proves that the file set of the same name was not the one that
  // ran.
  EXPECT_EQ(jobs.front().backupSetId(), "2");
  EXPECT_EQ(jobs.front().status(), "failed");
}

TEST_F(HypervCli, RestoreRunLeavesAHyperVPointToTheWindow) {
  // The id returned here goes into the set's vm_ids, so that the backup finds a matching VM,
  // unlike in the test above.
  const std::string web = addVm("web", {.disks = {winsim::hv::DiskSpec{.fileName = "web.vhdx", .bytes = 64 * 1024}}});
  db.saveBackupSet(BackupSet({.id = "hv", .name = "VMs", .backupType = "hyperv",
                              .typeMetadata = Json{{"vm_ids", {web}}},
                              .destinations = {DestinationConfig(BackupDestination::localPc, (root() / "dest").string())}}));
  // An ASSERT, because without a finished backup there is no point to restore and the checks below
  // would mean nothing.
  ASSERT_EQ(cli({"hyperv", "backup", "VMs"}).exitCode, 0);
  const fs::path out = root() / "restored";
  CliRun run = cli({"restore", "run", "VMs", "--output", out.string()});
  EXPECT_EQ(run.exitCode, 1);
  // Both streams are searched, so the test does not depend on which of them carries the message.
  EXPECT_NE((run.out + run.err).find("Manifest type \"hyperv\" still requires the GUI."), std::string::npos)
      << run.out << run.err;
  // The refusal has to come before any folder for the VM is created.
  EXPECT_FALSE(fs::exists(out / "web"));
}

TEST_F(HypervCli, CleanupCheckpointsFindsNothingToDo) {
  addVm("web");
  CliRun run = cli({"hyperv", "cleanup-checkpoints"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "No Corvane-Reference-* or Corvane-Selftest-* checkpoints found on any VM.\n");
  // The second name of the subcommand, with a VM the host does not have: that counts as nothing
  // found, not as an error.
  run = cli({"hyperv", "checkpoints", "My", "VM", "--list"});
  EXPECT_EQ(run.out, "No Corvane-Reference-* or Corvane-Selftest-* checkpoints found on \"My VM\".\n");
  // The last script received the name as one literal, so the two words were joined before the
  // query and not sent as two names.
  EXPECT_EQ(journal().back()["literals"], winsim::Json::array({"My VM"}));
  // An exact comparison, which also shows that `held` is absent when no self-test holds a
  // checkpoint.
  EXPECT_EQ(json(cli({"--json", "hyperv", "cleanup-checkpoints"})),
            (Json{{"found", 0}, {"merged", 0}, {"failed", 0}, {"vms", Json::array()}}));
}

TEST_F(HypervCli, ListingModeChangesNothing) {
  std::string id = addVm("My VM");
  checkpoint(id, "Corvane-Reference-A");
  checkpoint(id, "Corvane-Reference-B");
  // Shares the beginning "Corvane-" but is neither a reference nor a self-test checkpoint, so it
  // must not be listed.
  checkpoint(id, "Corvane-Daily");
  // A VM without matching checkpoints gets no heading in the expected text.
  addVm("Other");
  const std::string expected =
      "Found legacy reference checkpoints (parent-first order):\n  VM: My VM\n    • Corvane-Reference-A\n"
      "    • Corvane-Reference-B\n\nRe-run without --list to merge these into the parent VHDX.\n";
  // One text must come from both forms: --list over all VMs, and --dry-run with a VM name of two
  // words.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hyperv", "cleanup-checkpoints", "--list"},
        std::vector<std::string>{"hyperv", "checkpoints", "My", "VM", "--dry-run"}}) {
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, expected);
  }
  Json doc = json(cli({"hyperv", "cleanup-checkpoints", "--list", "--json"}));
  EXPECT_EQ(doc["found"], 2);
  EXPECT_EQ(doc["vms"][0]["checkpoints"], Json::array({"Corvane-Reference-A", "Corvane-Reference-B"}));
  // All three are still there, the two listed ones included.
  EXPECT_EQ(checkpointNames(id).size(), 3u);
  // Stronger than the count above: no removal was even attempted.
  EXPECT_TRUE(journalOf("remove-checkpoint").empty());
}

TEST_F(HypervCli, MergeReportsEachVmAndFailsWhenARemovalFails) {
  std::string web = addVm("web");
  checkpoint(web, "Corvane-Reference-A");
  checkpoint(web, "Corvane-Reference-B");
  checkpoint(web, "Corvane-Reference-C");
  std::string db2 = addVm("db");
  checkpoint(db2, "Corvane-Reference-1");
  // The failing checkpoint is the middle one, so the test shows that the merge goes on to C after
  // B fails.
  setKnob("remove_fails", {{"checkpoint", "Corvane-Reference-B"}});
  CliRun run = cli({"hyperv", "cleanup-checkpoints"});
  EXPECT_EQ(run.exitCode, 1);
  // Three on web give 2 merged and 1 failed; db adds 1, so the totals are 3 and 1. The failure on
  // web must not keep db from being merged.
  EXPECT_EQ(run.out,
            "Merging 3 checkpoint(s) on web…\n  ⚠ merged 2, 1 failed. See diagnostic log for details.\n"
            "Merging 1 checkpoint(s) on db…\n  ✓ all 1 checkpoint(s) merged successfully.\n"
            "\n⚠ Done with errors: 3 merged, 1 failed.\n");
  EXPECT_EQ(checkpointNames(web), (std::vector<std::string>{"Corvane-Reference-B"}));
  EXPECT_TRUE(checkpointNames(db2).empty());

  // Clears the knobs, so that the checkpoint left over from the first run can now be removed.
  sim().write("knobs.json", winsim::Json::object());
  // Makes the merge take longer than the removal; such a delay must not be counted as a failure.
  setKnob("merge_delay", {{"listings", 1}});
  run = cli({"--json", "hyperv", "cleanup-checkpoints", "web"});
  EXPECT_EQ(run.exitCode, 0);
  Json doc = json(run);
  // B alone remained on web, hence 1 found and 1 merged.
  EXPECT_EQ(doc["merged"], 1);
  EXPECT_EQ(doc["failed"], 0);
  EXPECT_EQ(doc["vms"][0]["vm"], "web");
  EXPECT_EQ(doc["vms"][0]["found"], 1);
  EXPECT_TRUE(checkpointNames(web).empty());
}

TEST_F(HypervCli, AFailedListingIsAnErrorNotNoneFound) {
  std::string web = addVm("web");
  checkpoint(web, "Corvane-Reference-A");
  setKnob("listing_fails", {{"message", "The Virtual Machine Management service is not running."}}, 2);
  CliRun run = cli({"hyperv", "cleanup-checkpoints"});
  EXPECT_EQ(run.exitCode, 1);
  // A prefix check, since the error text that PowerShell produces goes on after the message.
  EXPECT_EQ(run.out.rfind("error: Could not list the VMs' checkpoints: Get-VMSnapshot failed (exit 1): "
                          "Get-VMSnapshot : The Virtual Machine Management service is not running.",
                          0),
            0u)
      << run.out;
  // Listing mode has to fail in the same way; a `found` of 0 would tell a script that the VMs have
  // no such checkpoints.
  run = cli({"--json", "hyperv", "cleanup-checkpoints", "--list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(json(run).contains("error"));
  // The failed listings led to no removal.
  EXPECT_EQ(checkpointNames(web).size(), 1u);
}

}  // namespace
}  // namespace corvane::clitest
