// Nine incremental_chain runs (cap 7) of two VMs, one off and one running
// with hvsim's writer changing its disk, with retention 7 and chunk
// collection after each run: every retained restore point, whatever its
// place in a chain and even with the chain's full pruned, restores through
// HypervRestoreRunner to the image of its own run byte for byte.
#include <gtest/gtest.h>

#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/retention_pruner.h"
#include "services/hyperv_restore/hyperv_restore_test_fixture.h"

namespace corvane::hyperv_testing {
namespace {

using winsim::hv::DiskSpec;
using winsim::hv::VmSpec;

TEST_F(HypervRestoreTest, EveryRetainedPointOfNineRunsRestoresItsOwnImage) {
  VmSpec off;
  off.disks = {DiskSpec{.fileName = "off.vhdx", .bytes = 256 * 1024, .seed = 21}};
  addVm("cold", off);
  VmSpec live;
  live.state = 2;
  live.disks = {DiskSpec{.fileName = "live.vhdx", .bytes = 256 * 1024, .seed = 22}};
  const std::string liveId = addVm("live", live);
  const pid_t writer = startWriter(liveId);
  const BackupSet chainSet = set(Json{{"backup_kind_schedule", "incremental_chain"}});

  std::map<std::string, std::map<std::string, std::string>> expected;  // key → vm → image hash
  std::string previousKey;
  for (int run = 0; run < 9; ++run) {
    {
      std::fstream f(mapped("D:\\VMs\\cold\\off.vhdx"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>((run * 3 % 4) * 65536));
      const std::string block(65536, static_cast<char>('a' + run));
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    HypervBackupRunner runner(kUser, chainSet, store_->backend_, enumerate(), 7, 4, 1, options_);
    const RunnerResult r = runner.run(HypervBackupRunner::requestedKindFor(chainSet));
    ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
    expected[r.manifestKey] = {
        {"cold", sha256(mapped("D:\\VMs\\cold\\off.vhdx"))},
        {"live", journalOf("diskshadow-create").back()["extras"]["files"]["D:\\VMs\\live\\live.vhdx"].get<std::string>()}};
    const Json m = manifest(r.manifestKey);
    if (m["chain_index"] == 1 && !previousKey.empty() && m["parent_manifest_id"] != previousKey) {
      expected[m["parent_manifest_id"].get<std::string>()] = expected[previousKey];  // the synthetic full
    }
    previousKey = r.manifestKey;
    RetentionPruner::pruneManifests(*store_->backend_, 7, kSetId, kUser);
    GcOptions gc;
    gc.gracePeriod = std::chrono::milliseconds(0);
    ChunkGarbageCollector::sweep(*store_->backend_, kSetId, kUser, gc);
  }
  stopWriter(writer);

  const auto kept = keysUnder("manifests");
  ASSERT_EQ(kept.size(), 7u);
  int incrementalWithoutItsFull = 0;
  for (const std::string& key : kept) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(expected.count(key));
    const ManifestInfo p = point(key, chainSet);
    if (p.manifest["backup_kind"] == "incremental" && store_->backend_->get(key) &&
        !store_->backend_->get(p.manifest["parent_manifest_id"].get<std::string>())) {
      ++incrementalWithoutItsFull;
    }
    const fs::path into = target(key.substr(key.rfind('/') + 1));
    const HypervRestoreResult r = restore(p, {}, into);
    ASSERT_TRUE(r.success) << r.logPath;
    EXPECT_EQ(sha256(into / "cold" / "off.vhdx"), expected[key]["cold"]);
    EXPECT_EQ(sha256(into / "live" / "live.vhdx"), expected[key]["live"]);
  }
  EXPECT_GT(incrementalWithoutItsFull, 0) << "retention pruned a parent some retained point names";
}

}  // namespace
}  // namespace corvane::hyperv_testing
