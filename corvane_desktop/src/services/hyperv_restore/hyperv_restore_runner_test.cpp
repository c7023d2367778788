// HypervRestoreRunner against restore points the real backup runner wrote on
// hvsim: full and incremental points restored from their own lists, plain
// and encrypted, the refusals that come before anything is written, disks
// that fail alone, cancellation, unique names and the README; a damaged
// piece recorded as every restore records one.
#include <sys/stat.h>

#include <cstring>

#include <gtest/gtest.h>

#include "compression/gzip_compressor.h"
#include "services/hyperv_restore/hyperv_chain_reassembler.h"
#include "services/hyperv_restore/hyperv_restore_test_fixture.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/rotation/rotation_halt_test_fixture.h"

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

DiskSpec disk(const std::string& name, std::uint64_t bytes, std::uint64_t seed, int location = 0) {
  DiskSpec d;
  d.fileName = name;
  d.bytes = bytes;
  d.seed = seed;
  d.controllerLocation = location;
  return d;
}

void overwriteBlock(const fs::path& file, std::uint64_t offset, char fill) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  const std::string block(64 * kKiB, fill);
  f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

class HypervRestoreRunnerTest : public HypervRestoreTest {
 protected:
  // Two VMs: "web" (running, two disks) and "db" (off, one disk).
  void addTwoVms() {
    webId_ = addVm("web", vmWith({disk("system.vhdx", 320 * kKiB, 1), disk("data.vhdx", 256 * kKiB, 2, 1)}, 2));
    dbId_ = addVm("db", vmWith({disk("db.vhdx", 192 * kKiB, 3)}));
  }
  std::string webId_, dbId_;

  // A full backup of VM "db", one block of its disk changed, then an
  // incremental one: each point's key with the disk's SHA-256 at its time.
  struct TwoPoints {
    std::string fullKey, fullSha, incKey, incSha;
  };
  TwoPoints fullThenIncremental() {
    TwoPoints p;
    const RunnerResult full = backup(BackupKind::full);
    EXPECT_TRUE(full.success);
    p.fullKey = full.manifestKey;
    p.fullSha = sha256(mapped("D:\\VMs\\db\\db.vhdx"));
    overwriteBlock(mapped("D:\\VMs\\db\\db.vhdx"), 64 * kKiB, 'x');
    const RunnerResult inc = backup(BackupKind::incremental);
    EXPECT_TRUE(inc.success);
    p.incKey = inc.manifestKey;
    p.incSha = sha256(mapped("D:\\VMs\\db\\db.vhdx"));
    EXPECT_NE(p.fullSha, p.incSha);
    return p;
  }
};

TEST_F(HypervRestoreRunnerTest, FullPointRestoresEveryDiskWithItsReadmeAndProgress) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    if (encrypted) {
      store_->keys_->setPassphrase("correct horse");
      addVm("extra", vmWith({disk("extra.vhdx", 64 * kKiB, 9)}));
    } else {
      addTwoVms();
    }
    const RunnerResult b = backup();
    ASSERT_TRUE(b.success) << b.errorMessage.value_or("");
    const ManifestInfo p = point(b.manifestKey);
    const fs::path into = target(encrypted ? "enc" : "plain");
    std::vector<HypervRestoreProgress> progress;
    const HypervRestoreResult r =
        restore(p, {}, into, {}, std::nullopt, [&](const HypervRestoreProgress& pr) { progress.push_back(pr); });
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.targetFolder, into.string());
    ASSERT_EQ(r.vmReports.size(), encrypted ? 3u : 2u);
    EXPECT_EQ(r.vmReports[0].vmName, "web");
    EXPECT_EQ(r.vmReports[1].vmName, "db");
    std::int64_t total = 0;
    for (const HypervVmRestoreReport& vm : r.vmReports) {
      for (const HypervDiskRestoreReport& d : vm.disks) {
        EXPECT_TRUE(d.ok) << d.error.value_or("");
        EXPECT_EQ(d.outputPath, (into / vm.vmName / d.fileName).string());
        EXPECT_EQ(static_cast<std::uint64_t>(d.bytesWritten), fs::file_size(d.outputPath));
        const std::string source = "D:\\VMs\\" + vm.vmName + "\\" + d.fileName;
        EXPECT_EQ(sha256(d.outputPath), sha256(mapped(source))) << source;
        total += d.bytesWritten;
      }
    }
    // Progress per chunk, growing to the restore point's total.
    ASSERT_GE(progress.size(), encrypted ? 4u : 3u);
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].bytesDone, progress[i - 1].bytesDone);
    EXPECT_EQ(progress.back().bytesDone, total);
    EXPECT_EQ(progress.back().totalBytes, total);
    EXPECT_EQ(progress.front().vmName, "web");
    EXPECT_EQ(progress.front().diskName, "system.vhdx");
    EXPECT_EQ(filesUnder(into).size(), encrypted ? 7u : 5u) << "disks and READMEs, nothing partial";

    const std::string log = logText(r.logPath);
    EXPECT_NE(log.find("chain_length=1"), std::string::npos);
    EXPECT_NE(log.find("chain_validated length=1 kinds=full"), std::string::npos);
    EXPECT_EQ(log.find("chain_built"), std::string::npos);
    EXPECT_NE(log.find("disk_done web/data.vhdx written=262144"), std::string::npos);

    std::string readme = fileText(into / "web" / "RESTORE_INFO.txt");
    const std::size_t at = readme.find("Restored at:  ");
    ASSERT_NE(at, std::string::npos);
    readme.replace(at + 14, readme.find('\n', at) - at - 14, "<when>");
    const std::string sys = (into / "web" / "system.vhdx").string(), data = (into / "web" / "data.vhdx").string();
    EXPECT_EQ(readme,
              "Corvane — Hyper-V VM Restore\n====================================\n\n"
              "VM:           web\nGeneration:   2\nvCPU:         2\nMemory (MB):  2048\nRestored at:  <when>\n\n"
              "Disks:\n  - system.vhdx  (327680 bytes, OK)\n  - data.vhdx  (262144 bytes, OK)\n\n"
              "Re-attach to Hyper-V:\n\n  # 1. Create the VM with the same generation\n"
              "  New-VM -Name \"web-restored\" -Generation 2 -MemoryStartupBytes 2147483648B\n\n"
              "  # 2. Attach each VHD\n"
              "  Add-VMHardDiskDrive -VMName \"web-restored\" -Path \"" + sys + "\"\n"
              "  Add-VMHardDiskDrive -VMName \"web-restored\" -Path \"" + data + "\"\n\n"
              "  # 3. Start the VM\n  Start-VM -Name \"web-restored\"\n\nNotes:\n"
              "  - On dissimilar hardware, install hardware-specific drivers via\n"
              "    the integration services or the Hyper-V Recovery Environment.\n"
              "  - First boot may need to re-activate Windows depending on edition.");
  }
}

// A RESTORE_INFO.txt in a VM's folder that the agent did not write is the
// user's: it stays, and the restore's goes beside it. One the agent wrote
// (an earlier restore into the same folder) is replaced.
TEST_F(HypervRestoreRunnerTest, AUsersOwnRestoreInfoStaysAndOursGoesBesideIt) {
  addVm("db", vmWith({disk("db.vhdx", 64 * kKiB, 3)}));
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success) << b.errorMessage.value_or("");
  const fs::path into = target("beside");
  fs::create_directories(into / "db");
  const std::string users = "Notes of the administrator: attach to switch LAN-2\n";
  {
    std::ofstream(into / "db" / "RESTORE_INFO.txt", std::ios::binary) << users;
  }
  HypervRestoreResult r = restore(point(b.manifestKey), {"db"}, into);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(fileText(into / "db" / "RESTORE_INFO.txt"), users);
  EXPECT_EQ(fileText(into / "db" / "RESTORE_INFO-Corvane.txt").rfind("Corvane — Hyper-V VM Restore\n", 0), 0u);

  // Ours, from a restore into a folder of its own, is written over.
  const fs::path again = target("again");
  r = restore(point(b.manifestKey), {"db"}, again);
  ASSERT_TRUE(r.success);
  HypervRestoreOptions replacing;
  replacing.replaceExisting = true;
  r = restore(point(b.manifestKey), {"db"}, again, replacing);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(fileText(again / "db" / "RESTORE_INFO.txt").rfind("Corvane — Hyper-V VM Restore\n", 0), 0u);
  EXPECT_FALSE(fs::exists(again / "db" / "RESTORE_INFO-Corvane.txt"));
}

TEST_F(HypervRestoreRunnerTest, IncrementalPointRestoresItsOwnImageWithoutReadingItsParent) {
  const std::string id = addVm("db", vmWith({disk("db.vhdx", 256 * kKiB, 3)}));
  const TwoPoints points = fullThenIncremental();
  ASSERT_FALSE(HasFailure());
  const std::string& fullSha = points.fullSha;
  const std::string& incSha = points.incSha;
  const ManifestInfo incPoint = point(points.incKey);
  ASSERT_EQ(incPoint.manifest["backup_kind"], "incremental");
  const ManifestInfo fullPoint = point(points.fullKey);

  // The parent is gone from the destination: the incremental needs nothing of it.
  ASSERT_TRUE(store_->backend_->remove(points.fullKey));
  const HypervRestoreResult r = restore(incPoint, {"db"}, target("inc"));
  ASSERT_TRUE(r.success) << r.vmReports[0].disks[0].error.value_or("");
  EXPECT_EQ(sha256(target("inc") / "db" / "db.vhdx"), incSha);
  const std::string log = logText(r.logPath);
  EXPECT_NE(log.find("chain_validated length=1 kinds=incremental"), std::string::npos);
  EXPECT_NE(log.find("chain_length=1"), std::string::npos);
  EXPECT_EQ(log.find(".diff"), std::string::npos);
  EXPECT_EQ(journalOf("merge-vhd").size(), 0u);

  const HypervRestoreResult older = restore(fullPoint, {}, target("full"));
  ASSERT_TRUE(older.success);
  EXPECT_EQ(sha256(target("full") / "db" / "db.vhdx"), fullSha);
  (void)id;
}

TEST_F(HypervRestoreRunnerTest, RefusalsComeBeforeAnythingIsWritten) {
  addVm("db", vmWith({disk("db.vhdx", 128 * kKiB, 3)}));
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success);
  const ManifestInfo good = point(b.manifestKey);
  struct Case {
    std::string name;
    std::function<void(ManifestInfo&)> change;
    std::set<std::string> vms;
    std::string message;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"version 4", [](ManifestInfo& p) { p.manifest["hyperv_manifest_version"] = 4; }, {},
       "declares hyperv_manifest_version=4 which is newer than this agent supports (3)"},
      {"version 2", [](ManifestInfo& p) { p.manifest["hyperv_manifest_version"] = 2; }, {},
       "declares hyperv_manifest_version=2: manifests older than version 3"},
      {"no version", [](ManifestInfo& p) { p.manifest.erase("hyperv_manifest_version"); }, {},
       "declares no hyperv_manifest_version"},
      {"reference checkpoint", [](ManifestInfo& p) { p.manifest["reference_checkpoint"] = "Corvane-Reference-x"; }, {},
       "names the reference checkpoint \"Corvane-Reference-x\""},
      {"backslash prefix", [](ManifestInfo& p) { p.storagePrefix = "users\\u\\sets"; }, {},
       "Manifest storage_prefix contains characters that look like path injection — refusing to restore. Prefix: "
       "users\\u\\sets"},
      {"climbing prefix", [](ManifestInfo& p) { p.storagePrefix = "users/../../x"; }, {}, "Prefix: users/../../x"},
      {"unknown VM", [](ManifestInfo&) {}, {"db", "nope"}, "No VM named \"nope\" in this restore point. VMs in it: db."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestInfo p = good;
    c.change(p);
    try {
      restore(p, c.vms, target(c.name));
      ADD_FAILURE() << "not refused";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(target(c.name)));
  }
  // What passes: version 3, an empty storage prefix, an empty reference checkpoint.
  ManifestInfo p = good;
  p.storagePrefix = "";
  EXPECT_TRUE(restore(p, {"db"}, target("ok")).success);
}

TEST_F(HypervRestoreRunnerTest, EncryptedPointNeedsItsKeyUnlocked) {
  addVm("db", vmWith({disk("db.vhdx", 128 * kKiB, 3)}));
  store_->keys_->setPassphrase("correct horse");
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success);
  const ManifestInfo p = point(b.manifestKey);
  std::unique_ptr<EncryptionKeyService> locked = store_->makeService();
  ASSERT_TRUE(locked->isConfigured());
  ASSERT_FALSE(locked->isUnlocked());
  HypervRestoreOptions options;
  options.keys = locked.get();
  try {
    restore(p, {}, target(), options);
    ADD_FAILURE() << "not refused";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), kUnlockBeforeRestoreMessage);
  }
  EXPECT_FALSE(fs::exists(target()));
}

// A rotation halted part-way leaves the set's packs under both keys and
// every manifest under the previous one: each point still restores byte for
// byte, each chunk opened with the key it lies under, in this process and
// after the services start again (unlocked with the pass phrase).
TEST_F(HypervRestoreRunnerTest, APointHalfMovedByAHaltedRotationRestoresByteIdentical) {
  addVm("db", vmWith({disk("db.vhdx", 256 * kKiB, 3)}));
  store_->keys_->setPassphrase("correct horse");
  const TwoPoints points = fullThenIncremental();
  ASSERT_FALSE(HasFailure());

  auto rotation = testing_support::haltRotationAfterOnePack(store_->db_, *store_->keys_, store_->audit_,
                                                            store_->backend_, kUser, {kSetId}, "correct horse");
  testing_support::inThisProcessAndAfterARestart(
      store_->keys_, [&] { return store_->makeService(); }, "correct horse", [&](bool restarted) {
        ASSERT_TRUE(store_->keys_->previousDek());
        // The manifests are still under the previous key, as the listing opens them.
        auto previous = createAesGcmEncryptor(store_->keys_->previousDek()->span());
        for (const auto& [key, sha] :
             {std::pair{points.fullKey, points.fullSha}, std::pair{points.incKey, points.incSha}}) {
          const ManifestInfo p = loadHypervRestorePoint(*store_->backend_, key, set(), previous.get());
          const fs::path into =
              target(std::string(restarted ? "again-" : "") + p.manifest.value("backup_kind", "full"));
          const HypervRestoreResult r = restore(p, {}, into);
          ASSERT_EQ(r.vmReports.size(), 1u);
          EXPECT_TRUE(r.success) << r.vmReports[0].disks[0].error.value_or("");
          EXPECT_EQ(sha256(into / "db" / "db.vhdx"), sha) << key;
        }
      });
}

// A Hyper-V backup during a halted rotation (the set's packs under both
// keys, every manifest under the previous one) that reaches its chain cap
// builds the synthetic full from stored chunks, one of them read back from
// the pack the rotation moved to the new key, and its next point restores
// byte for byte. A backup deduplicates only against packs marked for the key
// it runs under, so every chunk the synthetic full reads back opens with
// that key; a chunk under the other key is stored anew instead.
TEST_F(HypervRestoreRunnerTest, ASyntheticFullDuringAHaltedRotationReadsTheMovedPackAndRestoresByteIdentical) {
  addVm("db", vmWith({disk("db.vhdx", 256 * kKiB, 3), disk("logs.vhdx", 128 * kKiB, 5, 1)}));
  store_->keys_->setPassphrase("correct horse");
  const Json chain = {{"backup_kind_schedule", "incremental_chain"}};
  const int cap = 2;
  ASSERT_TRUE(backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, cap).success);
  overwriteBlock(mapped("D:\\VMs\\db\\db.vhdx"), 64 * kKiB, 'x');
  ASSERT_TRUE(backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, cap).success);

  auto rotation = testing_support::haltRotationAfterOnePack(store_->db_, *store_->keys_, store_->audit_,
                                                            store_->backend_, kUser, {kSetId}, "correct horse");
  ASSERT_FALSE(HasFailure());
  const std::string newTag = testing_support::tagOf(*store_->keys_);
  std::string movedPack;
  for (const std::string& key : keysUnder("packs")) {
    if (key.ends_with(".key-" + newTag)) movedPack = key.substr(0, key.rfind(".key-")) + ".pack";
  }
  ASSERT_FALSE(movedPack.empty());

  // Runs until one reaches the cap (the manifests under the previous key are
  // not this run's parents, so the first starts a chain under the new key).
  RunnerResult atCap;
  for (int run = 0; run < 3 && atCap.manifestKey.empty(); ++run) {
    const RunnerResult r = backup(BackupKind::incremental, 1, chain, CancellationToken(), {}, cap);
    ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
    if (logText(r.logPath).find("synthetic-full-start") != std::string::npos) atCap = r;
  }
  ASSERT_FALSE(atCap.manifestKey.empty()) << "no run reached the chain cap";
  const std::string log = logText(atCap.logPath);
  EXPECT_NE(log.find("synthetic-full-done"), std::string::npos) << log;
  EXPECT_EQ(log.find("synthetic full failed"), std::string::npos) << log;
  const Json m = manifest(atCap.manifestKey);
  EXPECT_EQ(m["chain_index"], 1);
  ASSERT_TRUE(m["parent_manifest_id"].is_string()) << "a live full was taken instead";
  const Json synthetic = manifest(m["parent_manifest_id"].get<std::string>());
  EXPECT_EQ(synthetic["backup_kind"], "full");
  EXPECT_EQ(synthetic["chain_index"], 0);

  // The unchanged disk's chunk was read back from the moved pack.
  ChunkResolver catalog(store_->backend_, kSetId, kUser);
  const std::optional<Bytes> newKey = store_->currentKey();
  catalog.loadCatalogForBackup(PackKeyTag::forRun(newKey ? &*newKey : nullptr));
  const Json& logsDisk = synthetic["vms"][0]["disks"][1];
  ASSERT_NE(logsDisk["path"].get<std::string>().find("logs.vhdx"), std::string::npos) << logsDisk["path"];
  const std::optional<ChunkPackLocation> at = catalog.locate(logsDisk["chunk_hashes"][0].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(at->packKey, movedPack);

  const HypervRestoreResult r = restore(point(atCap.manifestKey));
  ASSERT_EQ(r.vmReports.size(), 1u);
  EXPECT_TRUE(r.success) << r.vmReports[0].disks[0].error.value_or("");
  for (const char* name : {"db.vhdx", "logs.vhdx"}) {
    EXPECT_EQ(sha256(target() / "db" / name), sha256(mapped(std::string("D:\\VMs\\db\\") + name))) << name;
  }
}

// A VM that failed in the run is not in its restore point: asked for by
// name, the refusal says it failed in that run; the VMs stored restore.
TEST_F(HypervRestoreRunnerTest, AVmThatFailedInTheRunIsNamedAsSuchAndTheOthersRestore) {
  const std::string web = addVm("web", vmWith({disk("web.vhdx", 128 * kKiB, 4)}));
  addVm("db", vmWith({disk("db.vhdx", 128 * kKiB, 3)}));
  checkpoint(web, "user snapshot");  // a differencing disk: the run fails this VM
  const RunnerResult b = backup();
  ASSERT_FALSE(b.success);
  const ManifestInfo p = point(b.manifestKey);
  ASSERT_EQ(p.manifest["vms"].size(), 1u);

  try {
    restore(p, {"web"}, target("web"));
    ADD_FAILURE() << "not refused";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()),
              "No VM named \"web\" in this restore point. VMs in it: db. \"web\" failed in the backup run of this "
              "restore point, which therefore does not hold it; restore it from another restore point.");
  }
  EXPECT_FALSE(fs::exists(target("web")));

  const HypervRestoreResult r = restore(p);
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.vmReports.size(), 1u);
  EXPECT_EQ(r.vmReports[0].vmName, "db");
  EXPECT_EQ(sha256(target() / "db" / "db.vhdx"), sha256(mapped("D:\\VMs\\db\\db.vhdx")));
}

// Manifests of earlier versions list a failed VM with empty chunk lists: its
// disks fail alone, nothing is written under their names, the others restore.
TEST_F(HypervRestoreRunnerTest, AnUncapturedVmOfAnEarlierManifestFailsAloneAndWritesNothing) {
  addVm("web", vmWith({disk("web.vhdx", 128 * kKiB, 4)}));
  addVm("db", vmWith({disk("db.vhdx", 128 * kKiB, 3)}));
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success);
  ManifestInfo p = point(b.manifestKey);
  // As an earlier version wrote a run in which "web" failed.
  ASSERT_EQ(p.manifest["vms"][0]["name"], "web");
  Json& failedDisk = p.manifest["vms"][0]["disks"][0];
  failedDisk["chunk_hashes"] = Json::array();
  failedDisk["chunk_count"] = 0;
  ASSERT_GT(failedDisk["size_bytes"].get<std::int64_t>(), 0);

  const HypervRestoreResult r = restore(p);
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.vmReports.size(), 2u);
  const HypervDiskRestoreReport& bad = r.vmReports[0].disks[0];
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.bytesWritten, 0);
  EXPECT_NE(bad.error.value_or("").find("was not captured in the backup run of this restore point"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(bad.outputPath));
  EXPECT_FALSE(fs::exists(partialPathFor(bad.outputPath)));
  EXPECT_TRUE(r.vmReports[1].disks[0].ok);
  EXPECT_NE(fileText(target() / "web" / "RESTORE_INFO.txt").find("bytes, FAILED: disk \"web/"), std::string::npos);
}

TEST_F(HypervRestoreRunnerTest, ExistingDiskFileIsRefusedUnlessReplacingAndStaysWholeOnFailure) {
  addVm("db", vmWith({disk("disk0.vhdx", 192 * kKiB, 3)}));
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success);
  const ManifestInfo p = point(b.manifestKey);
  fs::create_directories(target() / "db");
  const fs::path existing = target() / "db" / "disk0.vhdx";
  { std::ofstream(existing) << "an older image"; }

  try {
    restore(p);
    ADD_FAILURE() << "not refused";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("already holds 1 of the disk files to restore"), std::string::npos);
  }
  EXPECT_EQ(fileText(existing), "an older image");
  EXPECT_FALSE(fs::exists(target() / "db" / "RESTORE_INFO.txt"));

  // Replacing: a restore that fails leaves the older file as it was...
  HypervRestoreOptions replace;
  replace.replaceExisting = true;
  for (const std::string& k : store_->backend_->list(std::string("users/") + kUser + "/sets/" + kSetId + "/packs/")) {
    if (k.ends_with(".pack")) fs::rename(store_->dest_ / k, store_->dest_ / (k + ".away"));
  }
  HypervRestoreResult r = restore(p, {}, {}, replace);
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.vmReports[0].disks[0].error.value_or("").find("Missing chunk in pack catalog"), std::string::npos);
  EXPECT_EQ(fileText(existing), "an older image");
  EXPECT_FALSE(fs::exists(partialPathFor(existing)));
  // ...and one that succeeds puts the restored image in its place.
  for (const std::string& k : store_->backend_->list(std::string("users/") + kUser + "/sets/" + kSetId + "/packs/")) {
    if (k.ends_with(".away")) fs::rename(store_->dest_ / k, store_->dest_ / k.substr(0, k.size() - 5));
  }
  r = restore(p, {}, {}, replace);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(sha256(existing), sha256(mapped("D:\\VMs\\db\\disk0.vhdx")));
  EXPECT_FALSE(fs::exists(partialPathFor(existing)));
}

// A byte of the point's pack flipped: the disk that meets it fails, its copy
// read again and then recorded as damaged (as a file restore records one).
// Once the byte reads right again (a one-off error), the recorded copy is
// read again, restores the disk and loses its record.
TEST_F(HypervRestoreRunnerTest, ADamagedPieceIsRecordedAndACopyThatReadsWholeAgainLosesItsRecord) {
  addVm("db", vmWith({disk("data.vhdx", 64 * kKiB, 5)}));
  // Content that does not compress: its body is stored as it is, so a
  // flipped byte is a flipped byte of the disk.
  {
    std::string content(64 * kKiB, '\0');
    std::uint32_t x = 7;
    for (char& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::ofstream out(mapped("D:\\VMs\\db\\data.vhdx"), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success) << b.errorMessage.value_or("");
  std::string pack;
  for (const std::string& k : store_->backend_->list("users/")) {
    if (k.ends_with(".pack")) pack = k;
  }
  ASSERT_FALSE(pack.empty());
  const auto records = [&] {
    std::size_t n = 0;
    for (const std::string& k : store_->backend_->list("users/")) n += k.find(".damaged-") != std::string::npos;
    return n;
  };
  // One byte in the middle of the body of the disk's first chunk.
  const ManifestInfo p = point(b.manifestKey);
  const std::string id = p.manifest["vms"][0]["disks"][0]["chunk_hashes"][0].get<std::string>();
  const Bytes idx = *store_->backend_->get(pack.substr(0, pack.size() - 5) + ".idx");
  std::size_t at = 0;
  for (std::size_t r = 16; r + 48 <= idx.size(); r += 48) {
    if (toHex(ByteSpan(idx.data() + r, 32)) != id) continue;
    std::uint64_t offset = 0, length = 0;
    std::memcpy(&offset, idx.data() + r + 32, 8);
    std::memcpy(&length, idx.data() + r + 40, 8);
    at = static_cast<std::size_t>(16 + offset + length / 2);
  }
  ASSERT_NE(at, 0u) << "no record of " << id;
  const Bytes stored = *store_->backend_->get(pack);
  Bytes flipped = stored;
  flipped[at] ^= 0x01;
  ASSERT_TRUE(store_->backend_->put(pack, flipped));

  const HypervRestoreResult damaged = restore(p, {}, target("damaged"));
  EXPECT_FALSE(damaged.success);
  ASSERT_EQ(damaged.vmReports.size(), 1u);
  const std::string error = damaged.vmReports[0].disks.at(0).error.value_or("");
  EXPECT_NE(error.find("recorded as such, so the set's next backup stores this content again"), std::string::npos)
      << error;
  EXPECT_EQ(records(), 1u);

  ASSERT_TRUE(store_->backend_->put(pack, stored));
  const HypervRestoreResult healed = restore(p, {}, target("healed"));
  ASSERT_TRUE(healed.success) << healed.vmReports[0].disks.at(0).error.value_or("");
  EXPECT_EQ(sha256(target("healed") / "db" / "data.vhdx"), sha256(mapped("D:\\VMs\\db\\data.vhdx")));
  EXPECT_EQ(records(), 0u);
}

TEST_F(HypervRestoreRunnerTest, ChunkStoredRawWhoseContentIsAGzipStreamRestores) {
  addVm("db", vmWith({disk("tiny.vhdx", 64 * kKiB, 3)}));
  // A disk whose whole content (one chunk) is itself a complete gzip stream:
  // it does not shrink, so it is stored as it is.
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += "block " + std::to_string(i * 7919 % 1000) + " of the disk\n";
  const GzipResult gz = gzipIfSmaller(toBytes(text));
  ASSERT_TRUE(gz.compressed);
  ASSERT_LT(gz.bytes.size(), 8192u);
  {
    std::ofstream out(mapped("D:\\VMs\\db\\tiny.vhdx"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(gz.bytes.data()), static_cast<std::streamsize>(gz.bytes.size()));
  }
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success) << b.errorMessage.value_or("");
  const ManifestInfo p = point(b.manifestKey);
  ASSERT_EQ(p.manifest["vms"][0]["disks"][0]["chunk_count"], 1);
  const HypervRestoreResult r = restore(p);
  ASSERT_TRUE(r.success) << r.vmReports[0].disks[0].error.value_or("");
  EXPECT_EQ(sha256(target() / "db" / "tiny.vhdx"), sha256(mapped("D:\\VMs\\db\\tiny.vhdx")));
}

TEST_F(HypervRestoreRunnerTest, ZeroRunsAreLeftAsHolesAndReadBackAsZeros) {
  addVm("db", vmWith({disk("sparse.vhdx", 64 * kKiB, 3)}));
  // Data, an unaligned run of zeros, data, and a zero tail whose length is
  // not a whole block: the restored file must equal it byte for byte,
  // length included, while the zero runs take no room on disk.
  std::string content;
  for (int i = 0; content.size() < 5000; ++i) content += "head " + std::to_string(i * 7919 % 997) + "\n";
  content.append(2 * 1024 * kKiB + 123, '\0');
  for (std::uint32_t x = 1; content.size() < 2 * 1024 * kKiB + 300 * kKiB; x = x * 1103515245u + 12345u) {
    content.push_back(static_cast<char>(x >> 24));
  }
  content.append(1024 * kKiB + 77, '\0');
  {
    std::ofstream out(mapped("D:\\VMs\\db\\sparse.vhdx"), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success) << b.errorMessage.value_or("");
  const HypervRestoreResult r = restore(point(b.manifestKey));
  ASSERT_TRUE(r.success) << r.vmReports[0].disks[0].error.value_or("");
  const fs::path restored = target() / "db" / "sparse.vhdx";
  EXPECT_EQ(fs::file_size(restored), content.size());
  EXPECT_EQ(fileText(restored), content);
  struct stat st{};
  ASSERT_EQ(::stat(restored.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, content.size() - 2 * 1024 * kKiB)
      << "the zero runs were written out";
  EXPECT_FALSE(fs::exists(partialPathFor(restored)));
}

TEST_F(HypervRestoreRunnerTest, CancelOnTheSecondDiskFailsItLeavesNoFileAndStopsBeforeTheNextVm) {
  addVm("web", vmWith({disk("first.vhdx", 192 * kKiB, 5), disk("second.vhdx", 2048 * kKiB, 6, 1)}));
  addVm("db", vmWith({disk("db.vhdx", 128 * kKiB, 3)}));
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success);
  const ManifestInfo p = point(b.manifestKey);
  ASSERT_GE(p.manifest["vms"][0]["disks"][1]["chunk_count"].get<int>(), 2);
  for (const bool lastDisk : {false, true}) {
    SCOPED_TRACE(lastDisk ? "cancelled in the last disk" : "a VM follows");
    const fs::path into = target(lastDisk ? "last" : "more");
    CancellationToken token;
    auto cancelInSecond = [&](const HypervRestoreProgress& pr) {
      if (pr.diskName == "second.vhdx") token.cancel();
    };
    std::optional<HypervRestoreResult> r;
    if (lastDisk) {
      r = restore(p, {"web"}, into, {}, token, cancelInSecond);
    } else {
      EXPECT_THROW(restore(p, {}, into, {}, token, cancelInSecond), BackupCancelledException);
    }
    EXPECT_EQ(sha256(into / "web" / "first.vhdx"), sha256(mapped("D:\\VMs\\web\\first.vhdx")));
    EXPECT_FALSE(fs::exists(into / "web" / "second.vhdx"));
    EXPECT_FALSE(fs::exists(into / "web" / "second.vhdx.partial"));
    EXPECT_FALSE(fs::exists(into / "db"));
    if (r) {
      EXPECT_FALSE(r->success);
      ASSERT_EQ(r->vmReports[0].disks.size(), 2u);
      EXPECT_TRUE(r->vmReports[0].disks[0].ok);
      EXPECT_NE(r->vmReports[0].disks[1].error.value_or("").find("Backup cancelled by user"), std::string::npos);
    }
  }
}

TEST_F(HypervRestoreRunnerTest, SameNamedVmsAndDisksGetUniqueNames) {
  const std::string a = addVm("web", vmWith({disk("disk.vhdx", 128 * kKiB, 1)}));
  const std::string b = addVm("web", [] {
    VmSpec s = vmWith({disk("disk.vhdx", 96 * kKiB, 2)});
    s.folder = "D:\\VMs\\web2";
    return s;
  }());
  const std::string db = addVm("db", vmWith({disk("disk.vhdx", 64 * kKiB, 3), disk("second.vhdx", 80 * kKiB, 4, 1)}));
  fs::create_directories(mapped("C:\\a"));
  fs::copy_file(mapped("D:\\VMs\\db\\second.vhdx"), mapped("C:\\a\\disk.vhdx"));
  sim().update(winsim::hv::kStateFile, [&](Json& doc) {
    for (Json& vm : doc["vms"]) {
      if (vm["id"] == db) vm["drives"][1]["path"] = "C:\\a\\disk.vhdx";
    }
  });
  const RunnerResult run = backup();
  ASSERT_TRUE(run.success) << run.errorMessage.value_or("");
  const HypervRestoreResult r = restore(point(run.manifestKey));
  ASSERT_TRUE(r.success);
  const std::string webA = "web (" + a.substr(0, 8) + ")", webB = "web (" + b.substr(0, 8) + ")";
  EXPECT_EQ(sha256(target() / webA / "disk.vhdx"), sha256(mapped("D:\\VMs\\web\\disk.vhdx")));
  EXPECT_EQ(sha256(target() / webB / "disk.vhdx"), sha256(mapped("D:\\VMs\\web2\\disk.vhdx")));
  EXPECT_EQ(sha256(target() / "db" / "disk (SCSI 0-0).vhdx"), sha256(mapped("D:\\VMs\\db\\disk.vhdx")));
  EXPECT_EQ(sha256(target() / "db" / "disk (SCSI 0-1).vhdx"), sha256(mapped("C:\\a\\disk.vhdx")));
  EXPECT_EQ(r.vmReports[2].disks[1].fileName, "disk (SCSI 0-1).vhdx");
  // What a caller is told before the run is where the run wrote.
  std::vector<std::string> written;
  for (const auto& vm : r.vmReports) {
    for (const auto& d : vm.disks) written.push_back(d.outputPath);
  }
  EXPECT_EQ(HypervRestoreRunner::plannedDiskPaths(point(run.manifestKey).manifest, target().string()), written);
  EXPECT_EQ(HypervRestoreRunner::plannedDiskPaths(point(run.manifestKey).manifest, "E:\\Restore\\", {"db"}),
            (std::vector<std::string>{"E:\\Restore\\db\\disk (SCSI 0-0).vhdx", "E:\\Restore\\db\\disk (SCSI 0-1).vhdx"}));
}

TEST_F(HypervRestoreRunnerTest, ReadsTheDestinationThePointWasListedFrom) {
  addVm("db", vmWith({disk("db.vhdx", 128 * kKiB, 3)}));
  const RunnerResult b = backup();
  ASSERT_TRUE(b.success);
  const fs::path empty = store_->scratch_.root() / "empty-dest";
  fs::create_directories(empty);
  const BackupSet twoDestinations(BackupSetFields{
      .id = kSetId,
      .name = "Hyper-V VMs",
      .backupType = "hyperv",
      .destinations = {DestinationConfig(BackupDestination::localPc, empty.string()),
                       DestinationConfig(BackupDestination::localPc, store_->dest_.string())}});
  ManifestInfo p = point(b.manifestKey, twoDestinations);
  p.destinationIndex = 1;
  HypervRestoreOptions options;
  options.keys = store_->keys_.get();
  HypervRestoreRunner runner(p, target().string(), nullptr, options);
  const HypervRestoreResult r = runner.restore();
  ASSERT_TRUE(r.success) << r.vmReports[0].disks[0].error.value_or("");
  EXPECT_EQ(sha256(target() / "db" / "db.vhdx"), sha256(mapped("D:\\VMs\\db\\db.vhdx")));

  // Two destinations of one kind and no listing to tell them apart: refused.
  p.destinationIndex.reset();
  HypervRestoreRunner unsure(p, target("unsure").string(), nullptr, options);
  EXPECT_THROW(unsure.restore(), StateError);
  EXPECT_FALSE(fs::exists(target("unsure")));
}

TEST(HypervRestoreNames, FolderAndDiskNames) {
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"web:01", "web_01"}, {". . .", "_"}, {"a<b>c|d?e*f\"g/h\\i", "a_b_c_d_e_f_g_h_i"},
      {"  padded  ", "padded"}, {"tab\there", "tabhere"}, {"dots...", "dots"}, {"", "_"}};
  for (const auto& [in, out] : folders) EXPECT_EQ(HypervRestoreRunner::safeFolderName(in), out) << in;
  const std::vector<std::pair<Json, std::string>> disks = {
      {Json{{"file_name", "disk0.vhdx"}, {"path", "D:\\x\\other.vhdx"}}, "disk0.vhdx"},
      {Json{{"path", "D:\\VMs\\web\\sys.vhdx"}}, "sys.vhdx"},
      {Json{{"file_name", "../../etc/passwd"}}, "passwd"},
      {Json{{"file_name", "a:b.vhdx"}}, "a_b.vhdx"},
      {Json::object(), "disk.vhdx"},
      {Json{{"file_name", ".."}}, "disk.vhdx"}};
  for (const auto& [in, out] : disks) EXPECT_EQ(HypervRestoreRunner::diskFileName(in), out) << in.dump();
}

TEST(HypervRestoreNames, FindDiskByVmNameAndFileName) {
  ManifestInfo p{.key = "k",
                 .type = "hyperv",
                 .backupSetId = "s",
                 .backupSetName = "s",
                 .destinationId = "local_pc",
                 .destination = "",
                 .backupSet = BackupSet(BackupSetFields{.id = "s"}),
                 .startedAt = IsoTime::localNow(),
                 .completedAt = IsoTime::localNow(),
                 .files = {},
                 .includePaths = {},
                 .storagePrefix = std::nullopt,
                 .manifest = Json::object()};
  p.manifest = Json::parse(R"({"vms": [
      {"name": "web", "disks": [{"file_name": "a.vhdx", "n": 1}]},
      {"name": "web", "disks": [{"file_name": "b.vhdx", "n": 2}, {"file_name": "b.vhdx", "n": 3}]},
      {"name": "db"}]})");
  ASSERT_NE(findDisk(p, "web", "b.vhdx"), nullptr);
  EXPECT_EQ((*findDisk(p, "web", "b.vhdx"))["n"], 2);
  EXPECT_EQ((*findDisk(p, "web", "a.vhdx"))["n"], 1);
  EXPECT_EQ(findDisk(p, "db", "a.vhdx"), nullptr);
  EXPECT_EQ(findDisk(p, "WEB", "a.vhdx"), nullptr);
  p.manifest = Json::object();
  EXPECT_EQ(findDisk(p, "web", "a.vhdx"), nullptr);
}

}  // namespace
}  // namespace corvane::hyperv_testing
