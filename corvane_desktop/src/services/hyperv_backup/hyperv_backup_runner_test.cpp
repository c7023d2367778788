// HypervBackupRunner against hvsim: direct and shadow reads, the disk pool,
// the failures that fail one VM, chains and the manifest each run leaves.
#include <gtest/gtest.h>

#include <set>

#include "services/catalog/damaged_chunks.h"
#include "services/hyperv_backup/hyperv_test_fixture.h"
#include "services/hyperv_backup/hyperv_vss_shadow.h"

namespace corvane::hyperv_testing {
namespace {

using winsim::hv::DiskSpec;
using winsim::hv::VmSpec;

constexpr std::uint64_t kKiB = 1024;

VmSpec vmWith(std::vector<DiskSpec> disks, int state = 3) {
  VmSpec s;
  s.state = state;
  s.disks = std::move(disks);
  return s;
}

DiskSpec disk(const std::string& name, std::uint64_t bytes, std::uint64_t seed, std::uint64_t templ = 0) {
  DiskSpec d;
  d.fileName = name;
  d.bytes = bytes;
  d.seed = seed;
  d.templateSeed = templ;
  return d;
}

TEST_F(HypervRunnerTest, TwoVmsOfOneNameEachRestoreFromTheirOwnListsAndARerunStoresNothing) {
  const std::string a = addVm("web", vmWith({disk("disk.vhdx", 512 * kKiB, 1)}));
  const std::string b = addVm("web", [] {
    VmSpec s = vmWith({disk("disk.vhdx", 384 * kKiB, 2)});
    s.folder = "D:\\VMs\\web2";
    return s;
  }());
  const RunnerResult r = backup();
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  EXPECT_EQ(r.filesProcessed, 2);
  const Json m = manifest(r.manifestKey);
  EXPECT_EQ(m["version"], 2);
  EXPECT_EQ(m["hyperv_manifest_version"], 3);
  EXPECT_EQ(m["type"], "hyperv");
  EXPECT_EQ(m["backup_kind"], "full");
  EXPECT_TRUE(m["parent_manifest_id"].is_null());
  EXPECT_EQ(m["reference_checkpoint"], "");
  EXPECT_EQ(m["chain_index"], 0);
  EXPECT_EQ(m["destination_id"], "local_pc");
  ASSERT_EQ(m["vms"].size(), 2u);
  EXPECT_EQ(m["vms"][0]["id"], a);
  EXPECT_EQ(m["vms"][1]["id"], b);
  for (const Json& vm : m["vms"]) {
    const Json& d = vm["disks"][0];
    EXPECT_EQ(d["relative_path"], "web/disk.vhdx");
    EXPECT_EQ(d["controller"], "SCSI:0:0");
    EXPECT_EQ(d["chunk_count"], d["chunk_hashes"].size());
    EXPECT_EQ(rebuiltSha(d), sha256(mapped(d["path"].get<std::string>()))) << d["path"];
  }
  EXPECT_EQ(m["vms"][0]["disks"][0]["size_bytes"], 512 * kKiB);
  EXPECT_EQ(keysUnder("packs").size(), 3u);  // pack, index, key marker

  const RunnerResult again = backup();
  ASSERT_TRUE(again.success);
  EXPECT_EQ(keysUnder("packs").size(), 3u) << "an unchanged rerun stores no pack";
  for (const FileReport& f : again.files) EXPECT_EQ(f.status, FileStatus::unchanged) << f.path;
  EXPECT_NE(logText(again.logPath).find("pack_skip reason=all_chunks_deduped"), std::string::npos);
}

TEST_F(HypervRunnerTest, TwoDisksOfOneFileNameOnOneVmAreKeptApart) {
  const std::string id = addVm("db", vmWith({disk("disk.vhdx", 256 * kKiB, 3), disk("second.vhdx", 320 * kKiB, 4)}));
  // Move the second disk to C:\a\disk.vhdx: same file name, other volume.
  fs::create_directories(mapped("C:\\a"));
  fs::copy_file(mapped("D:\\VMs\\db\\second.vhdx"), mapped("C:\\a\\disk.vhdx"));
  sim().update(winsim::hv::kStateFile, [&](Json& doc) {
    for (Json& vm : doc["vms"]) {
      if (vm["id"] == id) vm["drives"][1]["path"] = "C:\\a\\disk.vhdx";
    }
  });
  const RunnerResult r = backup(BackupKind::full, 2);
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  const Json disks = manifest(r.manifestKey)["vms"][0]["disks"];
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_NE(disks[0]["chunk_hashes"], disks[1]["chunk_hashes"]);
  EXPECT_EQ(rebuiltSha(disks[0]), sha256(mapped("D:\\VMs\\db\\disk.vhdx")));
  EXPECT_EQ(rebuiltSha(disks[1]), sha256(mapped("C:\\a\\disk.vhdx")));
}

TEST_F(HypervRunnerTest, OneVmFailsAloneForEachFault) {
  // A checkpoint made after enumeration, a missing disk, no disks: each
  // fails its own VM; the healthy VM is stored.
  const std::string good = addVm("good", vmWith({disk("g.vhdx", 256 * kKiB, 5)}));
  const std::string cp = addVm("checkpointed", vmWith({disk("c.vhdx", 256 * kKiB, 6)}));
  VmSpec missing = vmWith({disk("m.vhdx", 256 * kKiB, 7)});
  missing.disks[0].createFile = false;
  addVm("missing", missing);
  addVm("empty", vmWith({}));
  HypervBackupRunner runner(kUser, set(), store_->backend_, enumerate(), 7, 4, 1, options_);
  checkpoint(cp, "user checkpoint");
  const RunnerResult r = runner.run(BackupKind::full);
  EXPECT_FALSE(r.success);
  ASSERT_FALSE(r.manifestKey.empty());
  // The restore point lists only the VM it holds; the failed ones are in
  // its reports.
  const Json m = manifest(r.manifestKey);
  ASSERT_EQ(m["vms"].size(), 1u);
  EXPECT_EQ(m["vms"][0]["name"], "good");
  EXPECT_EQ(rebuiltSha(m["vms"][0]["disks"][0]), sha256(mapped("D:\\VMs\\good\\g.vhdx")));
  std::set<std::string> failedInManifest;
  for (const Json& f : m["files"]) {
    if (f["status"] == "failed") failedInManifest.insert(f["path"].get<std::string>());
  }
  EXPECT_EQ(failedInManifest, (std::set<std::string>{"checkpointed", "missing", "empty"}));
  std::map<std::string, FileStatus> status;
  for (const FileReport& f : r.files) status[f.path] = f.status;
  EXPECT_EQ(status["good/g.vhdx"], FileStatus::modified);
  EXPECT_EQ(status["checkpointed"], FileStatus::failed);
  EXPECT_EQ(status["missing"], FileStatus::failed);
  EXPECT_EQ(status["empty"], FileStatus::failed);
  ASSERT_TRUE(r.errorMessage);
  EXPECT_NE(r.errorMessage->find("checkpointed: the VM has checkpoints"), std::string::npos) << *r.errorMessage;
  EXPECT_NE(logText(r.logPath).find("preflight: VM disk chain is broken"), std::string::npos);
  (void)good;
}

// The last VM's failure comes after the other two were read (one at a time,
// or while the second is still in flight): their data is kept.
class HypervMissingDiskTest : public HypervRunnerTest, public ::testing::WithParamInterface<int> {};

TEST_P(HypervMissingDiskTest, AMissingDiskOnTheLastOfThreeVmsFailsOnlyThatVm) {
  addVm("alpha", vmWith({disk("a.vhdx", 768 * kKiB, 21)}));
  addVm("beta", vmWith({disk("b.vhdx", 512 * kKiB, 22), disk("b2.vhdx", 256 * kKiB, 23)}));
  VmSpec gone = vmWith({disk("c.vhdx", 256 * kKiB, 24)});
  gone.disks[0].createFile = false;
  addVm("gamma", gone);
  const RunnerResult r = backup(BackupKind::full, GetParam());
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.errorMessage);
  EXPECT_NE(r.errorMessage->find("gamma"), std::string::npos) << *r.errorMessage;
  EXPECT_EQ(r.errorMessage->find("alpha"), std::string::npos) << *r.errorMessage;
  EXPECT_EQ(r.errorMessage->find("beta"), std::string::npos) << *r.errorMessage;
  ASSERT_FALSE(r.manifestKey.empty());
  // The two VMs stored are the restore point; the failed one is left out.
  const Json m = manifest(r.manifestKey);
  ASSERT_EQ(m["vms"].size(), 2u);
  EXPECT_EQ(m["vms"][0]["name"], "alpha");
  EXPECT_EQ(m["vms"][1]["name"], "beta");
  EXPECT_EQ(rebuiltSha(m["vms"][0]["disks"][0]), sha256(mapped("D:\\VMs\\alpha\\a.vhdx")));
  EXPECT_EQ(rebuiltSha(m["vms"][1]["disks"][0]), sha256(mapped("D:\\VMs\\beta\\b.vhdx")));
  EXPECT_EQ(rebuiltSha(m["vms"][1]["disks"][1]), sha256(mapped("D:\\VMs\\beta\\b2.vhdx")));
  std::map<std::string, FileStatus> status;
  for (const FileReport& f : r.files) status[f.path] = f.status;
  EXPECT_EQ(status["alpha/a.vhdx"], FileStatus::modified);
  EXPECT_EQ(status["beta/b.vhdx"], FileStatus::modified);
  EXPECT_EQ(status["beta/b2.vhdx"], FileStatus::modified);
  EXPECT_EQ(status["gamma"], FileStatus::failed);
}

INSTANTIATE_TEST_SUITE_P(OneOrTwoDisksAtATime, HypervMissingDiskTest, ::testing::Values(1, 2));

TEST_F(HypervRunnerTest, AnOffVmThatStartsDuringItsReadIsFailedAndNotStored) {
  const std::string id = addVm("cold", vmWith({disk("c.vhdx", 2048 * kKiB, 8)}));
  bool started = false;
  const RunnerResult r = backup(BackupKind::full, 1, std::nullopt, CancellationToken(), [&](const HypervBackupProgress& p) {
    if (p.phase == "uploading" && p.bytesProcessed > 0 && !started) {
      started = true;
      setVmState(id, 2);
    }
  });
  ASSERT_TRUE(started);
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.errorMessage);
  EXPECT_NE(r.errorMessage->find("changed while its disks were read"), std::string::npos) << *r.errorMessage;
  // Its only VM was not stored: no restore point.
  EXPECT_TRUE(r.manifestKey.empty()) << r.manifestKey;
}

TEST_F(HypervRunnerTest, TwoIdenticalDisksReadInParallelStoreOneDisksWorth) {
  addVm("twins", vmWith({disk("a.vhdx", 8192 * kKiB, 9, 77), disk("b.vhdx", 8192 * kKiB, 9, 77)}));
  ASSERT_EQ(sha256(mapped("D:\\VMs\\twins\\a.vhdx")), sha256(mapped("D:\\VMs\\twins\\b.vhdx")));
  const RunnerResult r = backup(BackupKind::full, 2);
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  const Json disks = manifest(r.manifestKey)["vms"][0]["disks"];
  EXPECT_EQ(disks[0]["chunk_hashes"], disks[1]["chunk_hashes"]);
  EXPECT_EQ(rebuiltSha(disks[1]), sha256(mapped("D:\\VMs\\twins\\b.vhdx")));
  // Stored once: the pack is not larger than one disk.
  EXPECT_LT(r.bytesUploaded, static_cast<std::int64_t>(8192 * kKiB + 256 * kKiB));
  // The bytes reported as uploaded are the pack and its index, counted once.
  std::int64_t stored = 0;
  for (const std::string& key : keysUnder("packs")) {
    if (key.ends_with(".pack") || key.ends_with(".idx")) stored += static_cast<std::int64_t>(fs::file_size(store_->dest_ / key));
  }
  EXPECT_EQ(r.bytesUploaded, stored);
}

TEST_F(HypervRunnerTest, ACancelDuringTheSecondOfThreeDisksWaitsForTheDisksInFlight) {
  // Two disks start together; the cancel comes with the first bytes either
  // of them reports. Progress is reported on the disk's own thread before its
  // stream ends, so no disk has finished then and the third never starts,
  // however the two streams share the cores. (Cancelling on the second
  // disk's first report raced: under load the first disk could finish and
  // take the third before the second reported anything.)
  addVm("three", vmWith({disk("1.vhdx", 16384 * kKiB, 10), disk("2.vhdx", 2048 * kKiB, 11),
                         disk("3.vhdx", 1024 * kKiB, 12)}));
  CancellationToken token;
  const RunnerResult r = backup(BackupKind::full, 2, std::nullopt, token, [&](const HypervBackupProgress& p) {
    if (p.currentDisk && p.bytesProcessed > 0) token.cancel();
  });
  EXPECT_FALSE(r.success);
  // The cancelled VM was the only one: the run stored no VM, so it leaves
  // no restore point.
  EXPECT_TRUE(r.manifestKey.empty()) << r.manifestKey;
  EXPECT_TRUE(keysUnder("manifests").empty());
  const std::string log = logText(r.logPath);
  EXPECT_EQ(log.find("disk=3.vhdx"), std::string::npos) << "the third disk never started";
  EXPECT_NE(log.find("strategy-dispose"), std::string::npos);
}

TEST_F(HypervRunnerTest, ARunningVmIsReadFromAShadowWhileTheWriterChangesItsDisk) {
  const std::string id = addVm("live", vmWith({disk("l.vhdx", 1024 * kKiB, 13)}, 2));
  const pid_t writer = startWriter(id);
  const std::string before = sha256(mapped("D:\\VMs\\live\\l.vhdx"));
  ASSERT_TRUE(waitFor([&] { return sha256(mapped("D:\\VMs\\live\\l.vhdx")) != before; }));
  const RunnerResult r = backup();
  stopWriter(writer);
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  const auto creates = journalOf("diskshadow-create");
  ASSERT_EQ(creates.size(), 1u);
  const std::string shadowSha = creates[0]["extras"]["files"]["D:\\VMs\\live\\l.vhdx"].get<std::string>();
  const Json d = manifest(r.manifestKey)["vms"][0]["disks"][0];
  EXPECT_EQ(rebuiltSha(d), shadowSha);
  EXPECT_EQ(d["path"], "D:\\VMs\\live\\l.vhdx");
  EXPECT_TRUE(HypervVssShadow::recorded({.registryFile = options_.shadowRegistry}).empty());
}

TEST_F(HypervRunnerTest, AnUnknownStateIsRefusedAndTheOthersAreStored) {
  const std::string odd = addVm("odd", vmWith({disk("o.vhdx", 256 * kKiB, 14)}, 10));
  addVm("fine", vmWith({disk("f.vhdx", 256 * kKiB, 15)}));
  const RunnerResult r = backup();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage, "odd: Could not determine power state; please retry or check the agent diagnostic log.");
  EXPECT_EQ(r.files.front().path, "odd");
  EXPECT_EQ(r.files.front().size, static_cast<std::int64_t>(256 * kKiB));
  EXPECT_EQ(r.files.back().path, "fine/f.vhdx");
  (void)odd;
}

TEST_F(HypervRunnerTest, ChainsFollowTheCapAndTheSyntheticFullSetting) {
  addVm("web", vmWith({disk("w.vhdx", 256 * kKiB, 16)}));
  const Json chain = {{"backup_kind_schedule", "incremental_chain"}};
  RunnerResult r = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3);
  EXPECT_NE(logText(r.logPath).find("incremental requested but no prior manifest found — falling back to full"),
            std::string::npos);
  const std::string full = r.manifestKey;
  r = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3);
  Json m = manifest(r.manifestKey);
  EXPECT_EQ(m["backup_kind"], "incremental");
  EXPECT_EQ(m["parent_manifest_id"], full);
  EXPECT_EQ(m["chain_index"], 1);
  const std::string leaf = r.manifestKey = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3).manifestKey;
  ASSERT_EQ(manifest(leaf)["chain_index"], 2);

  // At the cap with the synthetic full on: a new chain's full from the
  // leaf's own lists and times, then the live capture as index 1.
  r = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3);
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  m = manifest(r.manifestKey);
  EXPECT_EQ(m["chain_index"], 1);
  const std::string synthetic = m["parent_manifest_id"].get<std::string>();
  const Json s = manifest(synthetic);
  EXPECT_EQ(s["backup_kind"], "full");
  EXPECT_EQ(s["chain_index"], 0);
  EXPECT_TRUE(s["parent_manifest_id"].is_null());
  EXPECT_EQ(s["started_at"], manifest(leaf)["started_at"]);
  EXPECT_EQ(s["completed_at"], manifest(leaf)["completed_at"]);
  EXPECT_EQ(s["vms"][0]["disks"][0]["chunk_hashes"], manifest(leaf)["vms"][0]["disks"][0]["chunk_hashes"]);
  EXPECT_NE(logText(r.logPath).find("it captured no new data"), std::string::npos);

  // With it off (the text FALSE, the number 0, false): a live full.
  for (const Json& off : {Json("FALSE"), Json(0), Json(false)}) {
    Json meta = chain;
    meta["synthetic_full_on_chain_cap"] = off;
    backup(BackupKind::incremental, 1, meta, CancellationToken(), {}, 3);  // index 2
    r = backup(BackupKind::incremental, 1, meta, CancellationToken(), {}, 3);
    m = manifest(r.manifestKey);
    EXPECT_EQ(m["chain_index"], 0) << off;
    EXPECT_TRUE(m["parent_manifest_id"].is_null());
    EXPECT_NE(logText(r.logPath).find("chain length 3 >= cap 3 — starting a new chain with a live full"),
              std::string::npos);
    backup(BackupKind::incremental, 1, meta, CancellationToken(), {}, 3);  // index 1
  }
}

// At the cap the synthetic full reads every stored chunk back, judged as a
// restore judges it: a byte flipped on one read only is a fault on the way
// (the fresh read opens, nothing is recorded, the synthetic full is taken);
// a copy recorded damaged by such a fault earlier reads back whole and its
// record goes; a copy that fails on every read is recorded and the run
// takes a live full. Every point then restores the disk.
TEST_F(HypervRunnerTest, TheSyntheticFullJudgesAStoredChunkAsARestoreDoes) {
  addVm("web", vmWith({disk("w.vhdx", 256 * kKiB, 18)}));
  const Json chain = {{"backup_kind_schedule", "incremental_chain"}};
  const std::string diskSha = rebuiltSha(manifest(backup(BackupKind::full, 1, chain).manifestKey)["vms"][0]["disks"][0]);
  auto damageRecords = [&] {
    std::vector<std::string> out;
    for (const std::string& key : keysUnder("packs")) {
      if (key.find(kDamagedMarker) != std::string::npos) out.push_back(key);
    }
    return out;
  };
  struct Case {
    const char* name;
    int flippedReads;     // pack reads flipped once each
    bool flipEveryRead;   // the stored copy itself reads damaged
    bool recordedBefore;  // an earlier fault recorded the sound copy
    bool synthetic;       // the run takes the synthetic full
  };
  const Case cases[] = {
      {"one read flipped", 1, false, false, true},
      {"recorded by an earlier fault", 0, false, true, true},
      {"every read flipped", 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Up to the chain's last entry below the cap of three.
    std::string leaf = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3).manifestKey;
    while (manifest(leaf)["chain_index"] != 2) {
      leaf = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3).manifestKey;
    }
    const std::string firstChunk = manifest(leaf)["vms"][0]["disks"][0]["chunk_hashes"][0].get<std::string>();
    if (c.recordedBefore) {
      ChunkResolver catalog(store_->backend_, kSetId, kUser);
      catalog.loadCatalog();
      const std::optional<ChunkPackLocation> at = catalog.locate(firstChunk);
      ASSERT_TRUE(at.has_value());
      recordDamagedChunk(*store_->backend_, at->packKey, firstChunk);
      ASSERT_EQ(damageRecords().size(), 1u);
    }
    store_->backend_->flippedPackReadsLeft = c.flippedReads;
    store_->backend_->flipPackReads = c.flipEveryRead;
    const RunnerResult r = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, 3);
    store_->backend_->flippedPackReadsLeft = 0;
    store_->backend_->flipPackReads = false;
    ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
    const Json m = manifest(r.manifestKey);
    if (c.synthetic) {
      EXPECT_EQ(m["chain_index"], 1);
      ASSERT_TRUE(m["parent_manifest_id"].is_string()) << "a live full was taken";
      const Json s = manifest(m["parent_manifest_id"].get<std::string>());
      EXPECT_EQ(s["backup_kind"], "full");
      EXPECT_EQ(rebuiltSha(s["vms"][0]["disks"][0]), diskSha);
      EXPECT_TRUE(damageRecords().empty()) << damageRecords().front();
    } else {
      EXPECT_EQ(m["chain_index"], 0);
      EXPECT_NE(logText(r.logPath).find("chunk " + firstChunk), std::string::npos);
      const std::vector<std::string> records = damageRecords();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find(firstChunk), std::string::npos);
    }
    EXPECT_EQ(rebuiltSha(m["vms"][0]["disks"][0]), diskSha);
  }
}

// After a key rotation that finished without this set's points, an
// incremental cannot continue their chain: the run is a full, stored under
// the key held, and its result is a warning that says why.
TEST_F(HypervRunnerTest, APointUnderAnEarlierKeyMakesTheNextRunAFullWithAWarning) {
  addVm("web", vmWith({disk("w.vhdx", 256 * kKiB, 16)}));
  store_->keys_->setPassphrase("correct horse");
  const Json chain = {{"backup_kind_schedule", "incremental_chain"}};
  RunnerResult r = backup(BackupKind::incremental, 1, chain);
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  EXPECT_FALSE(r.warning);
  store_->keys_->beginDekRotation("correct horse");
  store_->keys_->completeDekRotation();

  r = backup(BackupKind::incremental, 1, chain);
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  EXPECT_TRUE(r.warning);
  EXPECT_EQ(r.errorMessage.value_or("").rfind("The earlier restore points of \"Hyper-V VMs\" on " +
                                              store_->backend_->name(), 0),
            0u)
      << r.errorMessage.value_or("");
  EXPECT_NE(r.errorMessage.value_or("").find("are encrypted under an earlier key that this machine no longer has"),
            std::string::npos);
  EXPECT_EQ(manifest(r.manifestKey)["backup_kind"], "full");
}

TEST_F(HypervRunnerTest, RefusalsStoreNothing) {
  addVm("web", vmWith({disk("w.vhdx", 512 * kKiB, 17)}));
  // A spool folder without room for the disks.
  updateHost([&](Json& h) { h["free_space"][store_->scratch_.root().string()] = 1000; });
  RunnerResult r = backup();
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(r.errorMessage);
  EXPECT_NE(r.errorMessage->find("Not enough free space"), std::string::npos);
  EXPECT_TRUE(keysUnder("manifests").empty());
  updateHost([&](Json& h) { h["free_space"] = Json::object(); });

  // Encryption set up elsewhere, this process without any key: the newest
  // manifest is encrypted, so nothing is stored in plaintext beside it.
  store_->keys_->setPassphrase("correct horse");
  r = backup();
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  {
    const auto manifests = keysUnder("manifests");
    const auto packs = keysUnder("packs");
    std::unique_ptr<EncryptionKeyService> none = store_->makeService();
    none->factoryReset();
    ASSERT_FALSE(none->isConfigured());
    options_.keys = none.get();
    std::ofstream(mapped("D:\\VMs\\web\\w.vhdx"), std::ios::binary | std::ios::app) << std::string(300 * kKiB, 'Z');
    const RunnerResult plain = backup();
    options_.keys = store_->keys_.get();
    EXPECT_FALSE(plain.success);
    ASSERT_TRUE(plain.errorMessage);
    EXPECT_NE(plain.errorMessage->find("is encrypted, but backup encryption is not unlocked"), std::string::npos)
        << *plain.errorMessage;
    EXPECT_EQ(keysUnder("manifests"), manifests);
    EXPECT_EQ(keysUnder("packs"), packs);
  }

  // Encryption set up but locked in this process.
  store_->keys_->setPassphrase("correct horse");
  r = backup();
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  EXPECT_TRUE(manifest(r.manifestKey).contains("type")) << "opened through its envelope";
  const Bytes raw = *store_->backend_->get(r.manifestKey);
  EXPECT_TRUE(Json::parse(raw.begin(), raw.end()).contains("manifest_body_encryption"));
  // A fresh service over the same keystore: configured, not unlocked. The
  // locked case must run, so its state is asserted rather than tested for.
  std::unique_ptr<EncryptionKeyService> locked = store_->makeService();
  ASSERT_TRUE(locked->isConfigured());
  ASSERT_FALSE(locked->isUnlocked());
  options_.keys = locked.get();
  const std::size_t before = keysUnder("manifests").size();
  ASSERT_GT(before, 0u);
  r = backup();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage,
            "Backup encryption is locked. Unlock it from Settings → Security before running this backup.");
  EXPECT_EQ(keysUnder("manifests").size(), before);
}

}  // namespace
}  // namespace corvane::hyperv_testing
