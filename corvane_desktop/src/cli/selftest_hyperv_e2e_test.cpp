// `selftest hyperv --confirm --vm <name> --json` end to end: the built binary
// as a child against hvsim, with CORVANE_HOST_ROOT, TMPDIR and the
// program-data folder inside the test root. A full pass on a running VM with
// the writer (a user checkpoint made while the suite runs survives, the
// suite's own one survives an orphan sweep and is merged away at the end),
// and the stops and failures with their clean-up steps and exit codes.
#include <gtest/gtest.h>

#include <thread>

#include "cli/selftest_runner.h"
#include "hvsim/testing/hv_sim_host.h"
#include "services/database/database_factory.h"
#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/keys/encryption_key_service.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"
#include "winhost/process_runner.h"

namespace corvane::clitest {
namespace {

using winsim::hv::DiskSpec;
using winsim::hv::VmSpec;

class SelftestHyperv : public winsim::HvSimHost {
 protected:
  void SetUp() override {
    HvSimHost::SetUp();
    ::unsetenv("DEBUG");
    fs::create_directories(root() / "runs");
  }

  CliRun selftest(const std::vector<std::string>& extra = {"--vm", "web"}) {
    std::vector<std::string> args = {"selftest", "hyperv", "--confirm", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(executable(), args, root() / "runs");
  }

  static Json json(const CliRun& run) {
    try {
      return Json::parse(run.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << run.out << "\n" << run.err;
      return Json::object();
    }
  }

  // "name status" per step, for comparing whole runs.
  static std::vector<std::string> stepsOf(const Json& result) {
    std::vector<std::string> out;
    for (const Json& s : result.value("steps", Json::array())) {
      std::string name = s["name"].get<std::string>();
      if (name.rfind("cleanup.checkpoint.Corvane-Selftest-", 0) == 0) name = "cleanup.checkpoint.Corvane-Selftest-*";
      out.push_back(name + " " + s["status"].get<std::string>());
    }
    return out;
  }

  static std::string messageOf(const Json& result, const std::string& step) {
    for (const Json& s : result["steps"]) {
      if (s["name"] == step) return s.value("message", "");
    }
    return "(no step " + step + ")";
  }

  // Temporary folders the suite made and left.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / "tmp", ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("cv_selftest_", 0) == 0) out.push_back(n);
    }
    return out;
  }

  // Completes the checkpoint merges that are due, as Hyper-V does in the background.
  bool mergesDone(const std::string& vmId, const std::vector<std::string>& expected) {
    winsim::hv::completeDueMerges(sim(), false);
    return checkpointNames(vmId) == expected;
  }

  std::string addWeb(int state = 2) {
    VmSpec spec;
    spec.state = state;
    spec.disks = {DiskSpec{.fileName = "web.vhdx", .bytes = 768 * 1024, .seed = 5},
                  DiskSpec{.fileName = "data.vhdx", .bytes = 512 * 1024, .seed = 6, .controllerLocation = 1}};
    return addVm("web", spec);
  }
};

const std::vector<std::string> kFullPass = {
    "hyperv.detect pass",           "hyperv.selectVm pass",          "hyperv.checkpoint pass",
    "hyperv.prepareBackend pass",   "hyperv.fullBackup pass",        "hyperv.verifyManifest pass",
    "hyperv.incrementalBackup pass", "hyperv.chainPromotion pass",   "hyperv.restore pass",
    "hyperv.compareVhdx pass",      "cleanup.tempRestoreDir pass",   "cleanup.sweep.referenceCheckpoints pass",
    "cleanup.tempStorageDir pass",  "cleanup.checkpoint.Corvane-Selftest-* pass"};

TEST_F(SelftestHyperv, FullPassOnARunningVmWithTheWriterLeavesNothingBehind) {
  const std::string web = addWeb();
  addVm("db");
  const pid_t writer = startWriter(web);
  setKnob("merge_delay", {{"ms", 300}}, 1);
  const fs::path go = root() / "go";
  setKnob("describe_waits_for", {{"vm", web}, {"path", go.string()}}, 1);

  std::optional<CliRun> run;
  std::string childError;
  std::thread child([&] {
    try {
      run = selftest();
    } catch (const std::exception& e) {
      childError = e.what();
    }
  });
  // While the suite holds its checkpoint: a sweep of orphaned checkpoints
  // leaves it alone (its owner runs), and the user takes one of their own.
  HypervCheckpointRegistry registry;
  const bool checkpointed = waitFor(
      [&] { return checkpointNames(web).size() == 1 && registry.entries().size() == 1; }, std::chrono::seconds(30));
  if (checkpointed) {
    std::ostringstream diag;
    RealProcessRunner runner(hostFs());
    HypervDetectionService(runner, diag).cleanupOrphanedCheckpoints(registry);
    EXPECT_EQ(checkpointNames(web).size(), 1u) << diag.str();
    EXPECT_EQ(registry.entries().size(), 1u);
    EXPECT_EQ(registry.entries().at(0).vmId, web);
    checkpoint(web, "Corvane-Daily");
  }
  { std::ofstream(go) << "go"; }
  child.join();
  ASSERT_TRUE(checkpointed);
  stopWriter(writer);

  ASSERT_TRUE(run) << childError;
  const Json result = json(*run);
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  EXPECT_EQ(result["suite"], "hyperv");
  EXPECT_EQ(result["platform"], "Windows");
  EXPECT_EQ(stepsOf(result), kFullPass) << run->out;
  EXPECT_EQ(result["passed"], 14);

  // Both restores were compared: the incremental point is restored too.
  EXPECT_EQ(journalOf("selftest-sweep").size(), 1u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(HypervCheckpointRegistry().entries().empty());
  EXPECT_TRUE(waitFor([&] { return mergesDone(web, {"Corvane-Daily"}); })) << checkpointNames(web).size();
}

// A self-test still running holds its checkpoint: cleanup-checkpoints names
// it with its process and merges nothing. Once that self-test is killed and
// its pid goes to another live process, the record's owner is still told
// apart (by its start), so the leftover is merged instead of blocking the VM.
TEST_F(SelftestHyperv, ALeftoverWhoseOwnerPidWasReusedIsMergedAndALiveHolderIsNamed) {
  const std::string web = addWeb();
  const fs::path go = root() / "go";
  setKnob("describe_waits_for", {{"vm", web}, {"path", go.string()}}, 1);
  const Spawned self = spawnCli({"selftest", "hyperv", "--confirm", "--json", "--vm", "web"}, root() / "runs", "self");
  HypervCheckpointRegistry registry;
  ASSERT_TRUE(waitFor([&] { return checkpointNames(web).size() == 1 && registry.entries().size() == 1; },
                      std::chrono::seconds(30)))
      << self.output();

  const CliRun held = runProgram(executable(), {"hyperv", "cleanup-checkpoints", "web"}, root() / "runs");
  EXPECT_EQ(held.exitCode, 0) << held.out << held.err;
  EXPECT_NE(held.out.find(" on web is held by a self-test running as pid " + std::to_string(self.pid)),
            std::string::npos)
      << held.out;
  EXPECT_EQ(held.out.find("merged back"), std::string::npos) << held.out;
  EXPECT_EQ(checkpointNames(web).size(), 1u);

  killNow(self);
  { std::ofstream(go) << "go"; }
  EXPECT_FALSE(leftovers().empty()) << "the killed self-test's temporary store";
  // Another process now runs under a pid the record names.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  Json doc = Json::parse(readFile(registry.file()));
  ASSERT_EQ(doc["checkpoints"].size(), 1u);
  EXPECT_TRUE(doc["checkpoints"][0].contains("owner_start")) << doc.dump();
  doc["checkpoints"][0]["owner_pid"] = other;
  writeFile(registry.file(), doc.dump());

  const CliRun cleaned = runProgram(executable(), {"hyperv", "cleanup-checkpoints", "web"}, root() / "runs");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(cleaned.exitCode, 0) << cleaned.out << cleaned.err;
  EXPECT_NE(cleaned.out.find("✓ Done. 1 checkpoint(s) merged back into parent VHDX(es)."), std::string::npos)
      << cleaned.out;
  EXPECT_TRUE(waitFor([&] { return mergesDone(web, {}); }));
  EXPECT_TRUE(registry.entries().empty()) << "a merged checkpoint is forgotten";
  EXPECT_TRUE(leftovers().empty()) << "cleanup-checkpoints removes the stores of self-tests that ended";
}

// Each killed self-test leaves a copy of the VM's disks in the temporary
// folder; the next self-test removes them (and only those of self-tests
// that are gone) and leaves nothing of its own.
TEST_F(SelftestHyperv, TheTemporaryStoresOfKilledSelftestsAreRemovedByTheNext) {
  const std::string web = addWeb();
  std::vector<std::string> before;
  for (int killed = 0; killed < 2; ++killed) {
    const fs::path go = root() / ("go" + std::to_string(killed));
    setKnob("describe_waits_for", {{"vm", web}, {"path", go.string()}}, 1);
    const Spawned self = spawnCli({"selftest", "hyperv", "--confirm", "--json", "--vm", "web"}, root() / "runs",
                                  "self" + std::to_string(killed));
    // Its own store is made once the killed one's is gone.
    ASSERT_TRUE(waitFor([&] { return leftovers().size() == 1 && leftovers() != before; }, std::chrono::seconds(30)))
        << self.output();
    killNow(self);
    { std::ofstream(go) << "go"; }
    before = leftovers();
  }
  const CliRun run = selftest();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(leftovers().empty()) << leftovers().size();
  EXPECT_TRUE(HypervCheckpointRegistry().entries().empty());
}

TEST_F(SelftestHyperv, StopsBeforeTheCheckpointNeedNoCleanUp) {
  addWeb();
  addVm("db");
  CliRun run = selftest({});
  Json r = json(run);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(stepsOf(r), (std::vector<std::string>{"hyperv.detect pass", "hyperv.selectVm skip"}));
  EXPECT_EQ(messageOf(r, "hyperv.selectVm"), "No --vm specified. Available VMs: web, db. Re-run with --vm <name>.");

  run = selftest({"--vm", "nope"});
  r = json(run);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(stepsOf(r), (std::vector<std::string>{"hyperv.detect pass", "hyperv.selectVm fail"}));
  EXPECT_EQ(messageOf(r, "hyperv.selectVm"), "Bad state: VM \"nope\" not found. Available: web, db");

  setKnob("checkpoint_fails", {{"message", "The VM is locked."}}, 1);
  run = selftest();
  r = json(run);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(stepsOf(r),
            (std::vector<std::string>{"hyperv.detect pass", "hyperv.selectVm pass", "hyperv.checkpoint fail"}));
  EXPECT_EQ(messageOf(r, "hyperv.checkpoint").rfind("Bad state: Checkpoint-VM failed: exit=1 stderr=", 0), 0u)
      << messageOf(r, "hyperv.checkpoint");
  EXPECT_NE(messageOf(r, "hyperv.checkpoint").find("The VM is locked."), std::string::npos);

  updateHost([](winsim::Json& h) {
    h["services"] = winsim::Json::object();
    h["registry"] = winsim::Json::object();
    h["sku"] = "client";
    h["elevated"] = false;
  });
  run = selftest();
  r = json(run);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(stepsOf(r), (std::vector<std::string>{"hyperv.detect skip"}));
  EXPECT_EQ(messageOf(r, "hyperv.detect"), "Hyper-V role not installed on this host");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelftestHyperv, AFailedFullBackupSkipsWhatNeedsItAndCleansUp) {
  const std::string web = addWeb(3);
  setKnob("describe_fails", {{"vm", web}, {"message", "The Virtual Machine Management service is busy."}}, 1);
  const CliRun run = selftest();
  const Json r = json(run);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(stepsOf(r), (std::vector<std::string>{
                            "hyperv.detect pass", "hyperv.selectVm pass", "hyperv.checkpoint pass",
                            "hyperv.prepareBackend pass", "hyperv.fullBackup fail", "hyperv.verifyManifest skip",
                            "hyperv.incrementalBackup skip", "hyperv.chainPromotion skip", "hyperv.restore skip",
                            "hyperv.compareVhdx skip", "cleanup.tempStorageDir pass",
                            "cleanup.checkpoint.Corvane-Selftest-* pass"}))
      << run.out;
  EXPECT_EQ(messageOf(r, "hyperv.fullBackup").rfind("Bad state: full backup reported failure: web: ", 0), 0u)
      << messageOf(r, "hyperv.fullBackup");
  EXPECT_EQ(messageOf(r, "hyperv.incrementalBackup"),
            "prerequisite hyperv.fullBackup did not complete — incremental cannot chain off a missing root");
  EXPECT_EQ(messageOf(r, "hyperv.compareVhdx"),
            "prerequisite hyperv.restore did not complete — nothing to byte-compare");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(waitFor([&] { return mergesDone(web, {}); }));
}

TEST_F(SelftestHyperv, ATemporaryFolderTooSmallForTheVmFailsBeforeAnythingIsStored) {
  const std::string web = addWeb(3);
  updateHost([&](winsim::Json& h) { h["free_space"][(root() / "tmp").string()] = 1048576; });
  const CliRun run = selftest();
  const Json r = json(run);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(stepsOf(r), (std::vector<std::string>{"hyperv.detect pass", "hyperv.selectVm pass",
                                                  "hyperv.checkpoint pass", "hyperv.prepareBackend fail",
                                                  "cleanup.checkpoint.Corvane-Selftest-* pass"}));
  const std::string needed = std::to_string(2 * (768 + 512) * 1024 + 1073741824LL);
  EXPECT_EQ(messageOf(r, "hyperv.prepareBackend"),
            "Bad state: not enough free space in " + (root() / "tmp").string() + ": 1048576 bytes (0.0 GiB) free, " +
                needed + " bytes (1.0 GiB) needed — twice the VM's disks (1310720 bytes) plus 1 GiB");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(waitFor([&] { return mergesDone(web, {}); }));
}

// The suite in this process, with the process's key service: set up and
// unlocked, the three backups are stored encrypted and the suite reads them
// back through their envelopes; set up but locked, the full backup is refused
// and every step that needs it skips.
TEST_F(SelftestHyperv, EncryptedSetupPassesUnlockedAndIsRefusedLocked) {
  installDesktopDatabaseFactory();
  const std::string web = addWeb(3);
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  keys.setPassphrase("correct horse battery");
  SelftestResult r = SelftestRunner::runHypervSuite(std::string("web"));
  EXPECT_EQ(r.exitCode(), 0) << r.toJson().dump(2);
  EXPECT_EQ(stepsOf(r.toJson()), kFullPass);
  EXPECT_TRUE(waitFor([&] { return mergesDone(web, {}); }));

  keys.lock();
  r = SelftestRunner::runHypervSuite(std::string("web"));
  const Json j = r.toJson();
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(messageOf(j, "hyperv.fullBackup"),
            "Bad state: full backup reported failure: Backup encryption is locked. Unlock it from Settings → Security "
            "before running this backup.");
  EXPECT_EQ(messageOf(j, "hyperv.restore"), "prerequisite hyperv.fullBackup did not complete — nothing to restore");
  EXPECT_EQ(stepsOf(j).back(), "cleanup.checkpoint.Corvane-Selftest-* pass");
  EXPECT_TRUE(leftovers().empty());
  keys.factoryReset();
  installDatabaseFactory(nullptr);
}

}  // namespace
}  // namespace corvane::clitest
