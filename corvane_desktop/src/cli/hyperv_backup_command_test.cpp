// `backup start` of Hyper-V sets through the built binary against hvsim,
// with sets saved as the window saves them ("vm_ids" and "vm_names"): a VM
// of the set that is gone before the run or vanishes during it is a failed
// item with its own words, the exit code is 1, and the VMs found are still
// stored and rebuild byte for byte from the run's manifest, which lists
// only them; a run that stored no VM leaves no restore point; a gone VM the
// set knows only by id is named as an earlier run named it. Counts name VMs.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "hvsim/testing/hv_sim_host.h"
#include "pipeline/stored_chunk.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/damaged_chunks.h"
#include "services/catalog/pack_key_tag.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/storage/local_backend.h"
#include "testkit/cli_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

using winsim::hv::DiskSpec;

class HypervBackupCli : public winsim::HvSimHost {
 protected:
  void SetUp() override {
    HvSimHost::SetUp();
    installDesktopDatabaseFactory();
    ::unsetenv("DEBUG");
    fs::create_directories(root() / "runs");
    fs::create_directories(dest());
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    HvSimHost::TearDown();
  }
  fs::path dest() const { return root() / "dest"; }
  CliRun cli(const std::vector<std::string>& args) { return runProgram(executable(), args, root() / "runs"); }

  // VMs named `names`, each with one disk of its own content; their ids.
  std::vector<std::string> addVms(const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    std::uint64_t seed = 40;
    for (const std::string& n : names) {
      ids.push_back(addVm(n, {.disks = {DiskSpec{.fileName = n + ".vhdx", .bytes = 192 * 1024, .seed = ++seed}}}));
    }
    return ids;
  }
  // A set as the window's wizard saves it: ids and names side by side.
  void saveSet(const std::string& id, const std::string& name, const std::vector<std::string>& vmIds,
               const std::vector<std::string>& vmNames) {
    db.saveBackupSet(BackupSet({.id = id,
                                .name = name,
                                .backupType = "hyperv",
                                .typeMetadata = Json{{"vm_ids", vmIds}, {"vm_names", vmNames}},
                                .destinations = {DestinationConfig(BackupDestination::localPc, dest().string())}}));
  }
  // Deletes a VM from the host (its disk file stays where it was).
  void removeVm(const std::string& id) {
    sim().update("hyperv.json", [&](winsim::Json& hv) {
      winsim::Json& vms = hv["vms"];
      for (std::size_t i = 0; i < vms.size(); ++i) {
        if (vms[i].value("id", "") == id) {
          vms.erase(i);
          return;
        }
      }
    });
  }
  bool knobLeft(const std::string& name) {
    const winsim::Json doc = sim().read("knobs.json");
    for (const winsim::Json& k : doc.value("knobs", winsim::Json::array())) {
      if (k.value("name", "") == name) return true;
    }
    return false;
  }

  // The set's manifest keys, oldest first.
  std::vector<std::string> manifestKeys(const std::string& setId) {
    LocalBackend backend(dest(), "Local PC");
    std::vector<std::string> keys =
        backend.list("users/" + db.loadSettings().storagePrefixId() + "/sets/" + setId + "/manifests/");
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The newest manifest of the set (or the one under `key`), and each of its
  // VMs' disks rebuilt from the run's own chunk lists: VM name → SHA-256 of
  // its one disk.
  std::map<std::string, std::string> storedDisks(const std::string& setId, std::string key = "") {
    const std::string user = db.loadSettings().storagePrefixId();
    auto backend = std::make_shared<LocalBackend>(dest(), "Local PC");
    if (key.empty()) {
      const std::vector<std::string> keys = manifestKeys(setId);
      if (keys.empty()) return {};
      key = keys.back();
    }
    const std::optional<Bytes> raw = backend->get(key);
    const Json m = Json::parse(raw->begin(), raw->end());
    ChunkResolver catalog(backend, setId, user);
    catalog.loadCatalogForRestore(PackKeyTag::forRun(nullptr));
    std::map<std::string, std::string> out;
    for (const Json& vm : m["vms"]) {
      for (const Json& disk : vm["disks"]) {
        if (disk["chunk_hashes"].empty()) continue;
        std::string bytes;
        for (const Json& h : disk["chunk_hashes"]) {
          const std::string id = h.get<std::string>();
          std::optional<ChunkBytes> body = catalog.fetchChunkRanged(id);
          if (!body) return {{"missing chunk", id}};
          const Bytes plain = decodeStoredChunk(body->bytes(), id, nullptr, 1u << 30);
          bytes.append(plain.begin(), plain.end());
        }
        out[vm["name"].get<std::string>()] = winsim::sha256Hex(bytes);
      }
    }
    return out;
  }
  // The names of the VMs the newest manifest of the set lists.
  std::vector<std::string> manifestVmNames(const std::string& setId) {
    const std::string user = db.loadSettings().storagePrefixId();
    LocalBackend backend(dest(), "Local PC");
    std::vector<std::string> keys = backend.list("users/" + user + "/sets/" + setId + "/manifests/");
    if (keys.empty()) return {};
    std::sort(keys.begin(), keys.end());
    const std::optional<Bytes> raw = backend.get(keys.back());
    const Json manifest = Json::parse(raw->begin(), raw->end());
    std::vector<std::string> names;
    for (const Json& vm : manifest["vms"]) names.push_back(vm["name"].get<std::string>());
    return names;
  }
  std::string diskSha(const std::string& vm) { return sha256(mapped("D:\\VMs\\" + vm + "\\" + vm + ".vhdx")); }
  // The newest manifest of the set, as stored (the sets here are plain).
  Json newestManifest(const std::string& setId) {
    LocalBackend backend(dest(), "Local PC");
    std::vector<std::string> keys =
        backend.list("users/" + db.loadSettings().storagePrefixId() + "/sets/" + setId + "/manifests/");
    std::sort(keys.begin(), keys.end());
    const std::optional<Bytes> raw = backend.get(keys.back());
    return Json::parse(raw->begin(), raw->end());
  }
  // A set "Capped" (id hv-cap) of one VM whose chain takes a synthetic full
  // at its cap, backed up to the cap of seven entries; the one pack its
  // unchanged disk's chunks are stored in.
  fs::path backUpToTheChainCap() {
    const std::vector<std::string> ids = addVms({"capvm"});
    db.saveBackupSet(BackupSet({.id = "hv-cap",
                                .name = "Capped",
                                .backupType = "hyperv",
                                .typeMetadata = Json{{"vm_ids", ids},
                                                     {"vm_names", {"capvm"}},
                                                     {"backup_kind_schedule", "incremental_chain"},
                                                     {"synthetic_full_on_chain_cap", true}},
                                .destinations = {DestinationConfig(BackupDestination::localPc, dest().string())}}));
    for (int i = 0; i < 7; ++i) {
      const CliRun run = cli({"backup", "start", "Capped"});
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    }
    std::vector<fs::path> packs;
    for (const auto& e : fs::directory_iterator(dest() / "users" / db.loadSettings().storagePrefixId() / "sets" /
                                                "hv-cap" / "packs")) {
      if (e.path().extension() == ".pack") packs.push_back(e.path());
    }
    EXPECT_EQ(packs.size(), 1u);
    return packs.empty() ? fs::path() : packs[0];
  }

  LocalDb db;
};

TEST_F(HypervBackupCli, AVmGoneBeforeOrDuringTheRunIsAFailedItemAndTheOthersAreStored) {
  struct Case {
    std::string label;
    std::vector<std::string> vms;
    std::string gone;        // the VM removed
    bool duringRun = false;  // removed while the run asks Hyper-V for it
    std::string text;        // the failed item's words
  };
  const std::vector<Case> cases = {
      {"gone before the run", {"web", "db"}, "db", false, "VM \"db\" was not found on this host"},
      {"one of three gone", {"app1", "app2", "app3"}, "app2", false, "VM \"app2\" was not found on this host"},
      {"gone during the run", {"mail", "dns", "ftp"}, "dns", true, "VM \"dns\" disappeared during the backup"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string setId = "hv-" + std::to_string(++n), setName = "VMs " + std::to_string(n);
    const std::vector<std::string> ids = addVms(c.vms);
    saveSet(setId, setName, ids, c.vms);
    const std::string goneId = ids[static_cast<std::size_t>(
        std::find(c.vms.begin(), c.vms.end(), c.gone) - c.vms.begin())];

    CliRun run;
    if (!c.duringRun) {
      removeVm(goneId);
      run = cli({"backup", "start", setName});
    } else {
      // Hyper-V holds its answer about the VM until the VM has been removed.
      const fs::path go = root() / ("go-" + setId);
      setKnob("describe_waits_for", {{"vm", goneId}, {"path", go.string()}, {"timeout_ms", 60000}}, 1);
      auto child = std::async(std::launch::async, [&] { return cli({"backup", "start", setName}); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (knobLeft("describe_waits_for") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_FALSE(knobLeft("describe_waits_for")) << "the run never asked for the VM";
      removeVm(goneId);
      writeFile(go, "go");
      run = child.get();
    }
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("  ✗ Failed: 1 VM could not be backed up\n    ✗ " + c.gone + ": " + c.text + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("    manifest: users/"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("✗ Backup finished with 1 destination failure in "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Backup complete"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("no virtual hard disks"), std::string::npos) << run.out;

    // Every VM found is stored and rebuilds to its disk; the gone one is not,
    // and the restore point lists only the VMs it holds.
    std::vector<std::string> found = c.vms;
    found.erase(std::find(found.begin(), found.end(), c.gone));
    EXPECT_EQ(manifestVmNames(setId), found);
    const std::map<std::string, std::string> stored = storedDisks(setId);
    for (const std::string& vm : c.vms) {
      if (vm == c.gone) {
        EXPECT_EQ(stored.count(vm), 0u) << vm;
      } else {
        ASSERT_EQ(stored.count(vm), 1u) << vm;
        EXPECT_EQ(stored.at(vm), diskSha(vm)) << vm;
      }
    }
  }
}

// A run in which every VM failed stores no restore point: the set's newest
// point stays the last one that holds its VMs.
TEST_F(HypervBackupCli, ARunThatStoredNoVmLeavesNoRestorePoint) {
  const std::vector<std::string> ids = addVms({"solo"});
  saveSet("hv-solo", "Solo", ids, {"solo"});
  CliRun run = cli({"backup", "start", "Solo"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // Hyper-V holds its answer about the VM until the VM has been removed.
  const fs::path go = root() / "go-solo";
  setKnob("describe_waits_for", {{"vm", ids[0]}, {"path", go.string()}, {"timeout_ms", 60000}}, 1);
  auto child = std::async(std::launch::async, [&] { return cli({"backup", "start", "Solo"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (knobLeft("describe_waits_for") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(knobLeft("describe_waits_for")) << "the run never asked for the VM";
  removeVm(ids[0]);
  writeFile(go, "go");
  run = child.get();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("solo: VM \"solo\" disappeared during the backup"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("    manifest: "), std::string::npos) << run.out;

  run = cli({"restore", "list", "Solo", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Json::parse(run.out)["manifests"].size(), 1u) << run.out;
  EXPECT_EQ(manifestVmNames("hv-solo"), std::vector<std::string>{"solo"});
}

// A set that knows its VMs by id only (no "vm_names"): a VM gone from the
// host is named as the set's earlier restore point named it.
TEST_F(HypervBackupCli, AGoneVmTheSetKnowsOnlyByIdIsNamedAsAnEarlierRunNamedIt) {
  const std::vector<std::string> ids = addVms({"web", "db"});
  saveSet("hv-ids", "By Id", ids, {});
  CliRun run = cli({"backup", "start", "By Id"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  removeVm(ids[1]);
  run = cli({"backup", "start", "By Id"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("    ✗ db: VM \"db\" was not found on this host\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(ids[1]), std::string::npos) << run.out;
}

TEST_F(HypervBackupCli, JsonCarriesTheFailedVmAndASetWithNoVmLeftIsRefused) {
  const std::vector<std::string> ids = addVms({"web", "db"});
  saveSet("hv", "VMs", ids, {"web", "db"});

  // Everything there: the counts are VMs.
  CliRun run = cli({"backup", "start", "VMs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  ✓ 2 VMs, "), std::string::npos) << run.out;
  run = cli({"restore", "list", "VMs"});
  EXPECT_NE(run.out.find(" 2 VMs, 2 disks "), std::string::npos) << run.out;

  removeVm(ids[1]);
  run = cli({"--json", "backup", "start", "VMs"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const Json doc = Json::parse(run.out);
  EXPECT_EQ(doc["success"], false);
  ASSERT_EQ(doc["destinations"].size(), 1u);
  const Json& d = doc["destinations"][0];
  EXPECT_EQ(d["success"], false);
  EXPECT_EQ(d["item_kind"], "VMs");
  EXPECT_EQ(d["failed_items"], (Json::array({Json{{"name", "db"}, {"error", "VM \"db\" was not found on this host"}}})));
  EXPECT_TRUE(d["manifest_key"].is_string());
  // The lines went to standard error.
  EXPECT_NE(run.err.find("    ✗ db: VM \"db\" was not found on this host"), std::string::npos) << run.err;

  // No VM of the set left: refused before any destination, naming it.
  removeVm(ids[0]);
  run = cli({"backup", "start", "VMs"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("No matching VMs found for this backup set (VM \"web\" was not found on this host; VM \"db\" "
                         "was not found on this host)"),
            std::string::npos)
      << run.out;
}

// At the chain cap the run makes its synthetic full from the stored chunks,
// each read back and checked: a chunk damaged in its pack sends the run to
// a live full (which stores the content anew) instead of into the new chain.
TEST_F(HypervBackupCli, ASyntheticFullOverADamagedChunkTakesALiveFullThatRestores) {
  const fs::path pack = backUpToTheChainCap();
  ASSERT_FALSE(pack.empty());
  flipMiddleByte(pack);

  const CliRun run = cli({"backup", "start", "Capped"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The console says why the run did not take the synthetic full.
  EXPECT_NE(run.out.find("⚠ took a live full backup instead of a synthetic full because chunk "), std::string::npos)
      << run.out;
  // The new chain starts from a live read of the disk: its full rebuilds to
  // the disk byte for byte from the copies a restore reads.
  const std::map<std::string, std::string> stored = storedDisks("hv-cap");
  ASSERT_EQ(stored.count("capvm"), 1u) << (stored.empty() ? "" : stored.begin()->first);
  EXPECT_EQ(stored.at("capvm"), diskSha("capvm"));
  const Json newest = newestManifest("hv-cap");
  EXPECT_EQ(newest["backup_kind"], "full");
  EXPECT_EQ(newest["chain_index"], 0);
}

// A sound copy recorded as damaged (an earlier read met a fault on the
// way) is the only copy the synthetic full has: it is read, reads whole,
// its record goes, and the run takes the synthetic full.
TEST_F(HypervBackupCli, ASyntheticFullReadsACopyRecordedDamagedThatIsWholeAndDropsTheRecord) {
  const fs::path pack = backUpToTheChainCap();
  ASSERT_FALSE(pack.empty());
  const std::string chunk = newestManifest("hv-cap")["vms"][0]["disks"][0]["chunk_hashes"][0].get<std::string>();
  const fs::path record = pack.parent_path() / (pack.stem().string() + std::string(kDamagedMarker) + chunk);
  std::ofstream(record).close();
  ASSERT_TRUE(fs::exists(record));

  const CliRun run = cli({"backup", "start", "Capped"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("instead of a synthetic full"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(record));
  // The live capture follows the synthetic full in the new chain.
  const Json newest = newestManifest("hv-cap");
  EXPECT_EQ(newest["chain_index"], 1);
  const std::map<std::string, std::string> stored = storedDisks("hv-cap");
  ASSERT_EQ(stored.count("capvm"), 1u) << (stored.empty() ? "" : stored.begin()->first);
  EXPECT_EQ(stored.at("capvm"), diskSha("capvm"));
}

// A self-test killed while it held its checkpoint leaves the checkpoint on
// the VM: a backup of the VM names the command that removes it, that
// command lists and merges it, the backup then runs, and the next self-test
// of the VM removes a leftover of its own before it starts.
TEST_F(HypervBackupCli, ACheckpointOfAKilledSelftestIsNamedListedAndRemoved) {
  const std::vector<std::string> ids = addVms({"st"});
  saveSet("hv-st", "St", ids, {"st"});
  auto killSelftestHoldingItsCheckpoint = [&] {
    // The suite waits in its first backup, after its checkpoint is made.
    const fs::path never = root() / "never";
    setKnob("describe_waits_for", {{"vm", ids[0]}, {"path", never.string()}, {"timeout_ms", 60000}}, 1);
    const Spawned child = spawnCli({"selftest", "hyperv", "--vm", "st", "--confirm"}, root() / "runs", "selftest");
    const bool held = waitFor([&] { return !knobLeft("describe_waits_for"); }, std::chrono::seconds(60));
    ::kill(child.pid, SIGKILL);
    waitExit(child);
    ASSERT_TRUE(held) << readFile(child.out) << readFile(child.err);
    ASSERT_EQ(checkpointNames(ids[0]).size(), 1u);
    ASSERT_EQ(checkpointNames(ids[0])[0].rfind("Corvane-Selftest-", 0), 0u);
  };
  killSelftestHoldingItsCheckpoint();
  const std::string left = checkpointNames(ids[0])[0];

  CliRun run = cli({"backup", "start", "St"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("The checkpoint " + left + " was left by a self-test of this agent that did not finish: "
                         "remove it with \"corvane hyperv cleanup-checkpoints st\" and retry."),
            std::string::npos)
      << run.out;

  run = cli({"hyperv", "cleanup-checkpoints", "st", "--list"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("  VM: st\n    • " + left + "\n"), std::string::npos) << run.out;
  run = cli({"hyperv", "cleanup-checkpoints", "st"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(checkpointNames(ids[0]).empty());

  run = cli({"backup", "start", "St"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(storedDisks("hv-st").at("st"), diskSha("st"));

  // Killed again: the next self-test clears the leftover and passes.
  killSelftestHoldingItsCheckpoint();
  run = cli({"selftest", "hyperv", "--vm", "st", "--confirm", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("checkpoint(s) an earlier self-test left on \"st\""), std::string::npos) << run.err;
  EXPECT_TRUE(waitFor(
      [&] {
        winsim::hv::completeDueMerges(sim(), false);
        return checkpointNames(ids[0]).empty();
      },
      std::chrono::seconds(30)));
}

// A self-test that passed removed its checkpoint, and Hyper-V is still
// merging it: a backup meanwhile says so, not that the self-test did not
// finish.
TEST_F(HypervBackupCli, ABackupDuringAPassedSelftestsMergeSaysTheCheckpointIsMerging) {
  const std::vector<std::string> ids = addVms({"mg"});
  saveSet("hv-mg", "Mg", ids, {"mg"});
  setKnob("merge_delay", {{"ms", 120000}}, 1);
  CliRun run = cli({"selftest", "hyperv", "--vm", "mg", "--confirm", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(checkpointNames(ids[0]).size(), 1u) << "Hyper-V is still merging the self-test's checkpoint";
  const std::string merging = checkpointNames(ids[0])[0];

  run = cli({"backup", "start", "Mg"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("The checkpoint " + merging + " of a self-test of this agent is being merged back into the "
                         "VM's disks by Hyper-V: retry once the merge has finished."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("did not finish"), std::string::npos) << run.out;
}

// Retention of a Hyper-V chain (retain_versions 2): every entry lists its
// disks whole, so the chain's full may go with the older entries; every
// entry retention keeps still rebuilds its own run's disk byte for byte, and
// the chain goes on from its newest entry.
TEST_F(HypervBackupCli, EveryEntryRetentionKeepsOfAChainRebuildsItsOwnDisk) {
  const std::vector<std::string> ids = addVms({"chainvm"});
  db.saveBackupSet(BackupSet({.id = "hv-kept",
                              .name = "Kept",
                              .backupType = "hyperv",
                              .typeMetadata = Json{{"vm_ids", ids},
                                                   {"vm_names", {"chainvm"}},
                                                   {"backup_kind_schedule", "incremental_chain"},
                                                   {"retain_versions", 2}},
                              .destinations = {DestinationConfig(BackupDestination::localPc, dest().string())}}));
  std::map<std::string, std::string> made;  // manifest key -> the disk when it was made
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    {
      std::fstream f(mapped("D:\\VMs\\chainvm\\chainvm.vhdx"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(run * 65536));
      const std::string block(65536, static_cast<char>('a' + run));
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const CliRun backup = cli({"backup", "start", "Kept"});
    ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
    const Json newest = newestManifest("hv-kept");
    EXPECT_EQ(newest["backup_kind"], run == 0 ? "full" : "incremental");
    made[manifestKeys("hv-kept").back()] = diskSha("chainvm");
    const std::vector<std::string> kept = manifestKeys("hv-kept");
    EXPECT_EQ(kept.size(), std::min<std::size_t>(run + 1, 2));
    for (const std::string& key : kept) {
      ASSERT_TRUE(made.count(key)) << key;
      EXPECT_EQ(storedDisks("hv-kept", key), (std::map<std::string, std::string>{{"chainvm", made[key]}})) << key;
    }
  }
}

// A Hyper-V set that another installation took over refuses its run on this
// machine before anything is stored, as a file set does: the owner record
// on the destination names the other installation. A record that cannot be
// read refuses the run as well (nothing stored, the set stays this
// machine's), in the destination's words.
TEST_F(HypervBackupCli, ASetTakenOverByAnotherInstallationStoresNoPoint) {
  const std::vector<std::string> ids = addVms({"web"});
  saveSet("hv-taken", "Web", ids, {"web"});
  CliRun run = cli({"backup", "start", "Web"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(manifestKeys("hv-taken").size(), 1u);
  const fs::path record = dest() / ownerRecordKey(db.loadSettings().storagePrefixId(), "hv-taken");
  const auto storedObjects = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest() / "users")) n += e.is_regular_file() ? 1 : 0;
    return n;
  };

  writeFile(record, "{\"owning_installation_id\": 42}");
  const std::size_t before = storedObjects();
  run = cli({"backup", "start", "Web"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE((run.out + run.err).find("did not tell which installation runs this set"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(storedObjects(), before);
  EXPECT_FALSE(db.getBackupSet("hv-taken")->ownedByAnotherDevice());

  writeFile(record, ownerRecordBody({.installation = "an-installation-of-pc-b",
                                     .deviceId = "0f0e0d0c-0b0a-4908-8706-050403020100",
                                     .deviceName = "PC-B",
                                     .takenOverAt = "2026-03-01T10:20:30.000Z"}));
  run = cli({"backup", "start", "Web"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE((run.out + run.err).find("\"Web\" was taken over by PC-B on 2026-03-01"), std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(storedObjects(), before);
  EXPECT_EQ(manifestKeys("hv-taken").size(), 1u);
  const BackupSet set = *db.getBackupSet("hv-taken");
  EXPECT_TRUE(set.ownedByAnotherDevice());
  EXPECT_EQ(set.owningDeviceId(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_TRUE(set.takenOverFromHereAt());
}

}  // namespace
}  // namespace corvane::clitest
