// Detection, recorded checkpoints and reference-checkpoint clean-up against
// hvsim through the real process seam: every script the product sends must
// be one hvsim recognises (the fixture fails on any unrecognised call), and
// every value must arrive as the literal it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/time_format.h"
#include "hvsim/testing/hv_sim_host.h"
#include "platform/installation_id.h"
#include "platform/paths.h"
#include "platform/process_liveness.h"
#include "services/hyperv/hyperv_checkpoint_cleanup.h"
#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "winhost/process_runner.h"

namespace corvane {
namespace {

// detection keeps references to runner and diag, so both are declared before it. The members are
// built before SetUp runs, when the host root does not exist yet; SetUp therefore assigns a new
// runner in place, and the reference sees the new value.
class HypervOnSim : public winsim::HvSimHost {
 protected:
  RealProcessRunner runner{HostFs()};
  std::ostringstream diag;
  HypervDetectionService detection{runner, diag};
  FakeWaitClock clock;
  HypervCheckpointCleanup cleanup{runner, clock};

  void SetUp() override {
    HvSimHost::SetUp();
    runner = RealProcessRunner(HostFs());  // the root exists now
  }
};

// Positive answers are taken away step by step: with services and registry emptied the third probe
// answers, and with the feature uninstalled and the optional one disabled none does. At the end
// sc.exe itself is missing, which must become a diagnostic line and the answer false.
TEST_F(HypervOnSim, DetectsThroughTheFirstPositiveProbe) {
  EXPECT_TRUE(detection.isHypervInstalled());
  EXPECT_EQ(diag.str(), "Hyper-V detected via vmms service\n");
  updateHost([](winsim::Json& h) {
    h["services"] = winsim::Json::object();
    h["registry"] = winsim::Json::object();
  });
  diag.str("");
  EXPECT_EQ(detection.detect(), HypervStatus::available);
  EXPECT_NE(diag.str().find("Hyper-V detected via Get-WindowsFeature\n"), std::string::npos);
  sim().update("hyperv.json", [](winsim::Json& d) {
    d["installed"] = false;
    d["optional_feature_state"] = "Disabled";
  });
  updateHost([](winsim::Json& h) { h["sku"] = "client"; });
  EXPECT_FALSE(detection.isHypervInstalled());
  removeTool("C:\\Windows\\System32\\sc.exe");
  diag.str("");
  EXPECT_FALSE(detection.isHypervInstalled());
  EXPECT_EQ(diag.str().rfind("Hyper-V vmms check threw: ", 0), 0u);
}

// Both VMs carry the name web, so only their ids tell them apart. The checkpoint leaves the second
// on a differencing disk, while the first keeps its base disk.
TEST_F(HypervOnSim, EnumeratesVmsWithDisksAndParentsById) {
  std::string web = addVm("web", {.state = 2});
  std::string web2 = addVm("web");
  checkpoint(web2, "user checkpoint");
  auto vms = detection.enumerateVMs();
  ASSERT_EQ(vms.size(), 2u) << diag.str();
  EXPECT_EQ(vms[0].id, web);
  EXPECT_EQ(vms[0].state, "Running");
  EXPECT_EQ(vms[0].memoryMb, 2048);
  EXPECT_EQ(vms[1].state, "Off");
  ASSERT_EQ(vms[0].disks.size(), 1u);
  EXPECT_EQ(vms[0].disks[0].path, "D:\\VMs\\web\\disk0.vhdx");
  EXPECT_EQ(vms[0].disks[0].sizeBytes, 1 << 20);
  EXPECT_FALSE(vms[0].disks[0].isDifferencing());
  ASSERT_EQ(vms[1].disks.size(), 1u);
  EXPECT_TRUE(vms[1].disks[0].isDifferencing());
  EXPECT_EQ(vms[1].disks[0].parentPath, "D:\\VMs\\web\\disk0.vhdx");
  // Each disk query must have carried one literal, the VM's id, in listing order. A query by name
  // would return the disks of both VMs for either one.
  auto disks = journalOf("vm-disks");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]["literals"], winsim::Json::array({web}));
  EXPECT_EQ(disks[1]["literals"], winsim::Json::array({web2}));
  EXPECT_TRUE(detection.isElevated());
}

// A VM named with letters beyond ASCII or with a quote is listed with its
// disks, as the command line and the runner list it.
TEST_F(HypervOnSim, VmsNamedBeyondAsciiOrWithQuotesAreListedWithTheirDisks) {
  const std::string unicode = addVm("Test VM \u00dcn\u00efcode");
  const std::string quoted = addVm("it's");
  auto vms = detection.enumerateVMs();
  ASSERT_EQ(vms.size(), 2u) << diag.str();
  EXPECT_EQ(vms[0].id, unicode);
  EXPECT_EQ(vms[0].name, "Test VM \u00dcn\u00efcode");
  EXPECT_EQ(vms[1].id, quoted);
  EXPECT_EQ(vms[1].name, "it's");
  for (const auto& vm : vms) EXPECT_EQ(vm.disks.size(), 1u) << vm.name;
}

TEST_F(HypervOnSim, DiskPathsHoldingQuotesAndWildcardsComeBackExactly) {
  // The disk script takes this path from $_.Path and never as script text, so its quotes cannot
  // end a string. It opens the file with -LiteralPath, because [a]* read as a pattern would not
  // name this folder and the size would come back as 0.
  const std::string folder = "D:\\VMs\\O'Brien \u2019\u2018 [a]*";
  std::string id = addVm("quoted", {.folder = folder});
  checkpoint(id, "c1");
  auto vms = detection.enumerateVMs();
  ASSERT_EQ(vms.size(), 1u);
  ASSERT_EQ(vms[0].disks.size(), 1u);
  EXPECT_EQ(vms[0].disks[0].parentPath, folder + "\\disk0.vhdx");
  EXPECT_EQ(vms[0].disks[0].path.rfind(folder + "\\disk0_", 0), 0u);
  EXPECT_EQ(vms[0].disks[0].sizeBytes, static_cast<std::int64_t>(std::filesystem::file_size(mapped(vms[0].disks[0].path))));
}

TEST_F(HypervOnSim, DescribesOneVmFreshById) {
  std::string id = addVm("web");
  setVmState(id, 2);
  auto vm = detection.describeVm(id);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->name, "web");
  EXPECT_TRUE(vm->isRunning());
  EXPECT_EQ(vm->disks.size(), 1u);
  EXPECT_FALSE(detection.describeVm("00000000-0000-0000-0000-000000000000"));
}

TEST_F(HypervOnSim, ListsAndSelectsByExactNameWhateverTheNameHolds) {
  // Names that a loose match would mix up: web* as a pattern also takes web, [a] as a pattern
  // takes a, and the quotes would break a script that pasted them in raw. Each must arrive as one
  // unchanged literal.
  const std::vector<std::string> names = {"O'Brien", "it\u2019s", "\u2018q\u2019", "web*", "[a]", "a", "web"};
  std::map<std::string, std::string> ids;
  for (const auto& n : names) {
    ids[n] = addVm(n);
    checkpoint(ids[n], "Corvane-Reference-" + n + "-1");
  }
  std::string web2 = addVm("WEB");
  checkpoint(web2, "Corvane-Reference-other");
  checkpoint(web2, "Corvane-Daily");  // not a reference checkpoint
  for (const auto& n : names) {
    auto groups = cleanup.findReferenceCheckpoints(n);
    std::set<std::string> vmIds;
    for (const auto& g : groups) vmIds.insert(g.vmId);
    std::set<std::string> want = {ids[n]};
    // PowerShell's -eq ignores case, so web selects WEB as well; no other names here differ by
    // case alone.
    if (n == "web") want.insert(web2);
    EXPECT_EQ(vmIds, want) << n;
    EXPECT_EQ(journal().back()["literals"], winsim::Json::array({n})) << n;
  }
  // Groups are per VM: the seven names and WEB make 8. Corvane-Daily adds none, as the prefix
  // filter drops it.
  EXPECT_EQ(cleanup.findReferenceCheckpoints(std::nullopt).size(), names.size() + 1);
}

// Each checkpoint is the parent of the next, so A, B, C is parent first; the journal read at the
// end pins that order of removal.
TEST_F(HypervOnSim, MergesReferenceCheckpointsParentFirstAndWaitsOutTheDelay) {
  std::string id = addVm("web", {.disks = {winsim::hv::DiskSpec{.bytes = 4 * 65536}}});
  checkpoint(id, "Corvane-Reference-A");
  checkpoint(id, "Corvane-Reference-B");
  checkpoint(id, "Corvane-Reference-C");
  // The delay of two listings is what the two sleeps below answer to; once it has passed, no merge
  // may be reported as pending.
  setKnob("merge_delay", {{"listings", 2}});
  auto groups = cleanup.findReferenceCheckpoints("web");
  ASSERT_EQ(groups.size(), 1u);
  auto result = cleanup.mergeAll(groups[0]);
  EXPECT_EQ(result.toString(), "CheckpointMergeResult(vm=web, found=3, merged=3, failed=0)");
  EXPECT_FALSE(result.mergesPending);
  EXPECT_EQ(clock.sleeps(), 2);
  EXPECT_TRUE(checkpointNames(id).empty());
  EXPECT_EQ(vm(id)["drives"][0]["path"], "D:\\VMs\\web\\disk0.vhdx");
  std::vector<std::string> removed;
  for (const auto& l : journalOf("remove-checkpoint")) removed.push_back(l["extras"]["checkpoint_name"]);
  EXPECT_EQ(removed, (std::vector<std::string>{"Corvane-Reference-A", "Corvane-Reference-B", "Corvane-Reference-C"}));
}

TEST_F(HypervOnSim, MergeAllByNameMergesEveryVmOfThatName) {
  std::string a = addVm("web");
  std::string b = addVm("Web");
  std::string other = addVm("web2");
  checkpoint(a, "Corvane-Reference-1");
  checkpoint(b, "Corvane-Reference-2");
  checkpoint(b, "Corvane-Reference-3");
  checkpoint(other, "Corvane-Reference-4");
  // WEB equals web and Web without regard to case but not web2, since the whole name is compared.
  // There is one result per VM, here with 1 and 2 checkpoints.
  auto results = cleanup.mergeAll(std::string("WEB"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].toString(), "CheckpointMergeResult(vm=web, found=1, merged=1, failed=0)");
  EXPECT_EQ(results[1].toString(), "CheckpointMergeResult(vm=Web, found=2, merged=2, failed=0)");
  EXPECT_EQ(checkpointNames(other), (std::vector<std::string>{"Corvane-Reference-4"}));
}

TEST_F(HypervOnSim, ARefusedRemovalIsCountedAndTheRestMerge) {
  std::string id = addVm("web");
  checkpoint(id, "Corvane-Reference-A");
  checkpoint(id, "Corvane-Reference-B");
  checkpoint(id, "Corvane-Reference-C");
  // B sits between A and C, so the run has to go on past a failure to reach C. The refusal is
  // counted and not thrown: found 3 is merged 2 plus failed 1.
  setKnob("remove_fails", {{"checkpoint", "Corvane-Reference-B"}});
  auto result = cleanup.mergeAll(cleanup.findReferenceCheckpoints("web").at(0));
  EXPECT_EQ(result.found, 3);
  EXPECT_EQ(result.merged, 2);
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_EQ(checkpointNames(id), (std::vector<std::string>{"Corvane-Reference-B"}));
}

// The sweep goes by records, not by names: Corvane-Daily has none and stays, live has a running
// owner and stays, dead goes together with its record, and gone has only a record left, which must
// be dropped too.
TEST_F(HypervOnSim, TheOrphanSweepRemovesOnlyRecordedCheckpointsOfDeadOwners) {
  std::string id = addVm("web");
  checkpoint(id, "Corvane-Daily");  // the user's own
  HypervCheckpointRegistry registry;
  EXPECT_EQ(registry.file(), paths::machineDataDir() / "hyperv-checkpoints.json");
  std::string live = registry.createCheckpoint(runner, id, "Corvane-Selftest-live");
  EXPECT_EQ(registry.entries().at(0).ownerPid, ::getpid());
  // A checkpoint recorded by a process that has ended.
  pid_t child = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // output buffers. The waitpid that follows matters as well: until the child is reaped its pid
  // still exists, and the owner could pass for alive.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  std::string dead = winsim::hv::checkpointVm(sim(), id, "Corvane-Selftest-dead");
  registry.add({id, dead, "Corvane-Selftest-dead", child});
  // A recorded checkpoint someone already removed by hand.
  std::string gone = winsim::hv::checkpointVm(sim(), id, "Corvane-Selftest-gone");
  winsim::hv::removeCheckpoint(sim(), gone);
  registry.add({id, gone, "Corvane-Selftest-gone", child});

  detection.cleanupOrphanedCheckpoints(registry);
  EXPECT_EQ(checkpointNames(id), (std::vector<std::string>{"Corvane-Daily", "Corvane-Selftest-live"}));
  auto left = registry.entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].checkpointId, live);
  EXPECT_TRUE(registry.removeCheckpoint(runner, live, diag));
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_EQ(checkpointNames(id), (std::vector<std::string>{"Corvane-Daily"}));
}

// The owner a record names is told apart from a later process that took its
// pid: by its start when recorded, else by the program it runs.
TEST_F(HypervOnSim, AnOwnerPidTakenByAnotherProcessDoesNotHoldItsCheckpoint) {
  const std::string id = addVm("web");
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Between fork and exec the child still runs the test's own program, and the program check would
  // take it for this one. The loop looks every 5 ms, for at most 10 seconds, until the name is
  // sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (processProgramName(other) != std::optional<std::string>("sleep") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(processProgramName(other), std::optional<std::string>("sleep"));
  HypervCheckpointRegistry registry;
  // One record to judge. A start of 0 means none was recorded, and an empty installation leaves
  // the record without a time, so recordedAgo counts only where an installation is given.
  struct Case {
    const char* name;
    std::int64_t pid;
    std::uint64_t start;
    bool held;
    std::string installation = "";
    std::string boot = "";
    std::chrono::milliseconds recordedAgo{0};
  };
  // How long this machine has been up: a record older than that was made
  // before this boot began.
  struct timespec up {};
  ::clock_gettime(CLOCK_BOOTTIME, &up);
  // The 60 seconds are a margin: on a machine up for 100 seconds the record is dated 160 seconds
  // back, clearly before the boot.
  const auto beforeThisBoot = std::chrono::seconds(up.tv_sec + 60);
  const std::uint64_t myStart = processStartTime(::getpid()).value_or(0);
  ASSERT_NE(myStart, 0u);
  const ProcessHolder me = thisProcessHolder();
  const std::string elsewhere = "ffffffffffffffffffffffffffffffff";
  // For this process's pid, myStart holds and myStart + 1 does not. With start 0 the program
  // decides, so this process holds and the sleep process does not. For the other installation age
  // decides: 1 hour holds whatever the pid, 25 hours does not, although the pid is this live
  // process.
  const std::vector<Case> cases = {
      {"Corvane-Selftest-mine", ::getpid(), myStart, true},
      {"Corvane-Selftest-mine-unrecorded-start", ::getpid(), 0, true},
      {"Corvane-Selftest-reused-pid", ::getpid(), myStart + 1, false},
      {"Corvane-Selftest-other-program", other, 0, false},
      {"Corvane-Selftest-mine-named-in-full", ::getpid(), myStart, true, me.installation, me.boot},
      {"Corvane-Selftest-of-an-earlier-boot", ::getpid(), myStart, false, me.installation, "earlier-boot",
       beforeThisBoot},
      // Another boot's record made since this boot began is a copy of this
      // installation's on another machine: judged by its time, it holds.
      {"Corvane-Selftest-of-another-boot-recent", ::getpid(), myStart, true, me.installation, "another-boot"},
      // Another installation's owner (a machine folder copied from another
      // host): its pid says nothing here; its record holds for a day.
      {"Corvane-Selftest-elsewhere-recent", 999999999, 5, true, elsewhere, me.boot, std::chrono::hours(1)},
      {"Corvane-Selftest-elsewhere-old", ::getpid(), myStart, false, elsewhere, me.boot, std::chrono::hours(25)},
  };
  std::map<std::string, std::string> ids;
  for (const Case& c : cases) {
    ids[c.name] = winsim::hv::checkpointVm(sim(), id, c.name);
    RecordedCheckpoint record{id, ids[c.name], c.name, c.pid, c.start};
    record.ownerInstallation = c.installation;
    record.ownerBoot = c.boot;
    if (!c.installation.empty()) {
      record.recordedAtMs = epochMillis(std::chrono::system_clock::now() - c.recordedAgo);
    }
    registry.add(record);
  }
  // This process's own records name it in full.
  const RecordedCheckpoint own = RecordedCheckpoint::ofThisProcess(id, "x", "Corvane-Selftest-x");
  EXPECT_EQ(own.ownerInstallation, me.installation);
  EXPECT_EQ(own.ownerBoot, me.boot);
  // Asked while the sleep process still lives; if it were killed first, its case would pass
  // because of a dead pid and prove nothing about the program name.
  for (const Case& c : cases) EXPECT_EQ(registry.heldByLiveProcess(ids[c.name]), c.held) << c.name;
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// Unlike the detection service, which turns failures into negative answers, createCheckpoint
// throws, and the tool's own reason must be in the message.
TEST_F(HypervOnSim, ARefusedCheckpointIsAnErrorAndNotRecorded) {
  std::string id = addVm("web");
  setKnob("checkpoint_fails", {{"vm", "web"}, {"message", "Not enough disk space."}}, 1);
  HypervCheckpointRegistry registry;
  try {
    registry.createCheckpoint(runner, id, "Corvane-Selftest-1");
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_NE(e.message().find("Not enough disk space."), std::string::npos) << e.message();
  }
  // A record left behind here would name a checkpoint that was never made, and a later sweep would
  // go after it.
  EXPECT_TRUE(registry.entries().empty());
  EXPECT_TRUE(checkpointNames(id).empty());
}

// An empty list would read as nothing to merge, so a failed query has to throw and keep
// PowerShell's reason.
TEST_F(HypervOnSim, AFailedListingIsAnError) {
  setKnob("listing_fails", {{"message", "You do not have the required permission."}}, 1);
  try {
    cleanup.findReferenceCheckpoints(std::nullopt);
    FAIL() << "no error";
  } catch (const HypervQueryError& e) {
    EXPECT_NE(std::string(e.what()).find("You do not have the required permission."), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane
